#include "core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "core/printable.h"
#include "file_internals.h"

namespace core {

using file_internals::sys_fail;

namespace {

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO named like a data
// file from hanging the open, and O_NOCTTY a terminal from becoming the
// process's; what was opened is then looked at and refused unless it is a
// regular file. Sets `st` to what was opened.
int open_regular(const std::filesystem::path& path, FileReader::Links links, struct stat& st) {
  const int no_follow = links == FileReader::Links::kRefused ? O_NOFOLLOW : 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow);
  if (fd < 0) {
    // A socket cannot be opened at all (ENXIO): said as what it is.
    const int err = errno;
    if (err != ELOOP && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      throw NotRegularFileError(path, st.st_mode);
    }
    sys_fail("cannot open", path, err);
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    sys_fail("cannot read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw NotRegularFileError(path, st.st_mode);
  }
  return fd;
}

// Up to `size` bytes; 0 at the end. The caller closes `fd`.
std::size_t read_some(int fd, const std::filesystem::path& path, char* into, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) sys_fail("cannot read", path, errno);
  }
}

}  // namespace

NotRegularFileError::NotRegularFileError(const std::filesystem::path& path, unsigned st_mode)
    : std::system_error(std::make_error_code(S_ISDIR(st_mode) ? std::errc::is_a_directory
                                                               : std::errc::invalid_argument)),
      kind_(file_internals::kind_of(st_mode)),
      message_(printable(path.string()) + " is " + kind_ + ", not a regular file") {}

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    sys_fail("cannot look at", path, errno);
  }
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(path, st.st_mode);
  return true;
}

std::string read_file(const std::filesystem::path& path) {
  std::string data;
  read_file_into(path, data);
  return data;
}

void read_file_into(const std::filesystem::path& path, std::string& data) {
  data.clear();
  struct stat st;
  const int fd = open_regular(path, FileReader::Links::kFollowed, st);
  const auto size = static_cast<std::size_t>(st.st_size);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_at_end{fd};
  data.resize(size);
  size_t got = 0;
  try {
    while (got < data.size()) {
      size_t n = read_some(fd, path, data.data() + got, data.size() - got);
      if (n == 0) break;
      got += n;
    }
    data.resize(got);
    // A complete read may have missed bytes added since fstat: look with a
    // small buffer of its own, so that the whole text is never grown (and
    // copied) for a file that did not grow.
    if (got == size) {
      char more[4096];
      for (size_t n; (n = read_some(fd, path, more, sizeof more)) > 0;) data.append(more, n);
    }
  } catch (...) {
    data.clear();
    throw;
  }
}

FileReader::FileReader(std::filesystem::path path, Links links)
    : path_(std::move(path)), fd_(open_regular(path_, links, status_)) {}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileReader::read(char* into, std::size_t size) {
  if (fd_ < 0) return 0;
  const std::size_t n = read_some(fd_, path_, into, size);
  if (n == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return n;
}

}  // namespace core
