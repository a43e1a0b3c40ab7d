/*
 * Makes runs on one folder take turns through an exclusive flock on a read-only descriptor of the
 * folder itself. The constructor tries once without blocking, announces the wait, then blocks, and
 * the destructor's close releases the lock.
 */
#include "workdir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "core/printable.h"

namespace tavren_cli {

namespace {

[[noreturn]] void fail(const std::filesystem::path& dir, int err) {
  throw std::system_error(err, std::generic_category(), "cannot lock " + core::printable(dir.string()));
}

}  // namespace

WorkdirLock::WorkdirLock(const std::filesystem::path& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) fail(dir, errno);
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  if (errno != EWOULDBLOCK) {
    const int err = errno;
    ::close(fd_);
    fail(dir, err);
  }
  std::fprintf(stderr, "tavren: waiting for another run on %s to finish\n", core::printable(dir.string()).c_str());
  // A signal that interrupts the blocking wait retries it rather than failing.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    fail(dir, err);
  }
}

WorkdirLock::~WorkdirLock() { ::close(fd_); }

}  // namespace tavren_cli
