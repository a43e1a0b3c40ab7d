/*
 * Writes a file's new contents to a temporary file beside it and then renames that file over the
 * target, so readers see either the old file or the whole new one. Each writer starts with an
 * unnamed O_TMPFILE file when that is switched on and the file system accepts it, and otherwise
 * with a hidden named temporary. Bytes are added with append. prepare gives an unnamed file a
 * hidden name, closes it and checks the rename beforehand. commit then renames the file over the
 * target. Every failure goes through discard, which closes the file and removes the temporary, and
 * the destructor does the same for a writer that was never committed.
 */
#include "core/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "core/folders.h"
#include "file_internals.h"

namespace core {

using file_internals::sys_fail;

namespace {
// Process-wide switch, read once by each constructor; while true, the unnamed form is tried first.
std::atomic<bool> unnamed_files{true};
}  // namespace

void FileWriter::use_unnamed_files(bool use) { unnamed_files.store(use); }

FileWriter::FileWriter(std::filesystem::path path, Target target) : path_(std::move(path)) {
  // The permission bits of the file a kFileItNames writer replaces.
  int kept_mode = -1;
  // For kFileItNames the writer targets the file the path resolves to through links and keeps its
  // permission bits; a missing path leaves kept_mode at -1, and any other resolution error throws.
  if (target == Target::kFileItNames) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(path_, ec);
    if (!ec) {
      struct stat st;
      if (::stat(resolved.c_str(), &st) != 0) sys_fail("cannot look at", resolved, errno);
      path_ = std::move(resolved);
      kept_mode = static_cast<int>(st.st_mode & 0777);
    } else if (ec != std::errc::no_such_file_or_directory) {
      throw std::system_error(ec, "cannot follow " + path_.string());
    }
  }
  dir_ = file_internals::folder_of(path_);
  file_internals::remove_stale_once(dir_);
  if (unnamed_files.load()) {
    // The kernel applies the umask to the mode given here.
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      // fchmod ignores the umask, so a replaced file with 0640 gives the new file exactly 0640.
      if (kept_mode >= 0 && ::fchmod(fd_, static_cast<mode_t>(kept_mode)) != 0) {
        const int e = errno;
        discard();
        sys_fail("cannot write", path_, e);
      }
      return;
    }
    // Not offered by this file system (or kernel): the named form below says
    // what else is wrong, if anything.
  }
  // Here 0666 is masked by the umask only for a file that replaces nothing; kept bits such as 0600
  // are applied as they are.
  HiddenTemporary made = make_hidden_temporary(path_, kept_mode >= 0 ? static_cast<unsigned>(kept_mode) : 0666,
                                                /*under_umask=*/kept_mode < 0);
  fd_ = made.fd;
  tmp_name_ = made.path.string();
}

FileWriter::~FileWriter() { discard(); }

// Idempotent: it leaves no descriptor and no name behind, so the destructor after commit or after
// a failure removes nothing further.
void FileWriter::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_name_.empty()) ::unlink(tmp_name_.c_str());
  tmp_name_.clear();
  prepared_ = false;
}

void FileWriter::append(std::string_view bytes) {
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "cannot write " + path_.string());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      discard();
      sys_fail("cannot write", path_, e);
    }
    done += static_cast<size_t>(n);
  }
}

void FileWriter::prepare() {
  if (prepared_) return;
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "cannot write " + path_.string());
  auto fail_with = [&](const char* what, int err) {
    discard();
    sys_fail(what, path_, err);
  };
  if (tmp_name_.empty()) {
    // An unnamed file cannot be linked over an existing name: it gets a
    // hidden name of its own first and is renamed like a named one.
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd_);
    // A name clash (EEXIST) retries with fresh random characters, up to 102 tries; the /proc path
    // is tried first, and AT_EMPTY_PATH only if that path gives ENOENT.
    for (int attempt = 0;; ++attempt) {
      std::string name = file_internals::tmp_prefix(dir_, path_) + file_internals::random_chars();
      if (::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          (errno == ENOENT && ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
        tmp_name_ = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt > 100) fail_with("cannot write", errno);
    }
  }
  // fd_ is cleared before close so that a failing close is not closed again by discard; close can
  // report delayed write errors.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail_with("cannot write", errno);
  // The refusals of the rename that can be seen before it.
  try {
    check_replaceable(path_);
  } catch (...) {
    discard();
    throw;
  }
  prepared_ = true;
}

void FileWriter::start_writeback() noexcept {
  // Starts writeback without waiting; does nothing once prepare has closed the file.
  if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void FileWriter::commit() {
  prepare();
  if (::rename(tmp_name_.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    discard();
    sys_fail("cannot replace", path_, e);
  }
  // Clearing the name keeps the destructor from unlinking the file that now holds the target's
  // name.
  tmp_name_.clear();
  prepared_ = false;
}

std::string FileWriter::release_prepared() {
  prepare();
  prepared_ = false;
  // The caller now owns the temporary name; this writer will no longer unlink it.
  return std::exchange(tmp_name_, std::string());
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, FileWriter::Target target) {
  FileWriter writer(path, target);
  writer.append(bytes);
  writer.commit();
}

}  // namespace core
