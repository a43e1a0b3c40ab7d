#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace core {

namespace {
[[noreturn]] void sys_fail(const std::string& what, const std::filesystem::path& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}
// The umask, read without changing it (umask(2) cannot be read without setting
// it, which would race with threads creating files).
mode_t process_umask() {
  static const mode_t mask = [] {
    FILE* f = std::fopen("/proc/self/status", "r");
    mode_t m = 022;
    if (!f) return m;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned v;
      if (std::sscanf(line, "Umask: %o", &v) == 1) {
        m = static_cast<mode_t>(v);
        break;
      }
    }
    std::fclose(f);
    return m;
  }();
  return mask;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO named like a data file from hanging the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) sys_fail("cannot open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    sys_fail("cannot read", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    sys_fail("cannot read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(data.size() + 4096);  // the file may have grown
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      sys_fail("cannot read", path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path dir = path.parent_path();
  std::string tmpl = (dir.empty() ? std::filesystem::path(".") : dir).string() + "/." +
                     path.filename().string() + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) sys_fail("cannot create a temporary file for", path, errno);
  auto fail_with = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    sys_fail("cannot write", path, err);
  };
  // mkostemp creates 0600; give the file the usual mode under the umask.
  if (::fchmod(fd, 0666 & ~process_umask()) != 0) fail_with(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    sys_fail("cannot write", path, e);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    sys_fail("cannot replace", path, e);
  }
}

}  // namespace core
