#include "left_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace ormatel::detail {

namespace {

// The WAL's header, whose bytes 16 to 23 are its salts.
constexpr std::size_t kWalHeader = 32;
// The WAL index's header: the last frame it describes at byte 16 (in the
// machine's order), the salts of the WAL it describes at byte 32.
constexpr std::size_t kIndexHeader = 48;
// Every connection that holds the WAL index open holds a read lock on this
// byte of it (SQLite's "DMS" lock).
constexpr off_t kInUseLock = 128;

// As SQLite decides at the first read of a connection that may not write
// the index: with nobody holding it, a WAL too short for a header is passed
// over where the index describes no frame, and any other is read only where
// its salts are those of the index. Calls nothing that allocates (it runs
// in a child of a process that may have other threads).
bool beyond_index(const char* wal, const char* shm) {
  const int index = ::open(shm, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (index < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kInUseLock;
  lock.l_len = 1;
  unsigned char index_header[kIndexHeader];
  const bool unheld = ::fcntl(index, F_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
  const bool read = ::pread(index, index_header, kIndexHeader, 0) == static_cast<ssize_t>(kIndexHeader);
  if (!unheld || !read) return false;
  const int log = ::open(wal, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (log < 0) return false;
  struct stat st {};
  unsigned char log_header[kWalHeader];
  if (::fstat(log, &st) != 0) return false;
  if (static_cast<std::size_t>(st.st_size) < kWalHeader) {
    std::uint32_t last_frame = 0;
    std::memcpy(&last_frame, index_header + 16, sizeof last_frame);
    return last_frame != 0;
  }
  if (::pread(log, log_header, kWalHeader, 0) != static_cast<ssize_t>(kWalHeader)) return false;
  return std::memcmp(index_header + 32, log_header + 16, 8) != 0;
}

}  // namespace

bool log_left(const std::string& db) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(db + "-wal", ec);
  return !ec && size > 0;
}

bool log_header_only(const std::string& db) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(db + "-wal", ec);
  return !ec && size > 0 && size <= kWalHeader;
}

bool log_beyond_index(const std::string& db) {
  const std::string wal = db + "-wal", shm = db + "-shm";
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(beyond_index(wal.c_str(), shm.c_str()) ? 1 : 0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace ormatel::detail
