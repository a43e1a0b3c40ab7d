#include "core/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "file_internals.h"

namespace core {

using file_internals::kind_of;
using file_internals::sys_fail;

NotAFolderError::NotAFolderError(const std::filesystem::path& path, const std::string& what_is_there)
    : std::system_error(std::make_error_code(std::errc::not_a_directory)),
      message_(path.string() + " is " + what_is_there) {}

namespace {

enum class Found { kFolder, kNothing, kUnseen };

// What is at `path`: a folder (after links), nothing, or what could not be
// looked at (errno says why); anything else throws NotAFolderError.
Found look_for_folder(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Found::kFolder;
    throw NotAFolderError(path, std::string(kind_of(st.st_mode)) + ", not a folder");
  }
  const int err = errno;
  if (err == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code link_ec;
    throw NotAFolderError(path, "a link to '" + std::filesystem::read_symlink(path, link_ec).string() +
                                    "', which does not exist");
  }
  errno = err;
  return err == ENOENT || err == ENOTDIR ? Found::kNothing : Found::kUnseen;
}

// The deepest folder on the way to `path`, walked from the top, and whether
// it is `path` itself. The first name there that leads to no folder throws
// NotAFolderError; a missing name ends the walk, as what is below it would
// be made.
std::pair<std::filesystem::path, bool> deepest_folder(const std::filesystem::path& path) {
  std::filesystem::path walked;
  std::filesystem::path deepest;
  for (const std::filesystem::path& part : path) {
    walked /= part;
    if (look_for_folder(walked) != Found::kFolder) return {deepest, false};
    deepest = walked;
  }
  return {deepest, true};
}

// Whether this process holds `cap` in its effective set.
bool capable(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

void make_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!ec) return;
  deepest_folder(path);
  sys_fail("cannot make the folder", path, ec.value());
}

void check_writable_folder(const std::filesystem::path& path) {
  const auto [deepest, whole] = deepest_folder(path);
  if (::faccessat(AT_FDCWD, deepest.empty() ? "." : deepest.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return;
  sys_fail(whole ? "cannot write in" : "cannot make the folder", path, errno);
}

void check_replaceable(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) sys_fail("cannot replace", path, EISDIR);
  const uid_t me = ::geteuid();
  if (st.st_uid == me) return;
  // In a sticky folder only the file's owner, the folder's or a process
  // that may act for any owner removes a name, a rename over it included.
  const std::string parent = file_internals::folder_of(path);
  struct stat folder;
  if (::stat(parent.c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0 || folder.st_uid == me ||
      capable(CAP_FOWNER)) {
    return;
  }
  throw std::system_error(EPERM, std::generic_category(),
                          "cannot replace " + path.string() + ": it belongs to another user, in the sticky folder " +
                              parent + " of another user");
}

bool folder_at(const std::filesystem::path& path) {
  switch (look_for_folder(path)) {
    case Found::kFolder:
      return true;
    case Found::kNothing:
      return false;
    case Found::kUnseen:
      break;
  }
  sys_fail("cannot look at", path, errno);
}

FolderListing::FolderListing(const std::filesystem::path& folder, std::initializer_list<int> absent)
    : folder_(folder.empty() ? std::filesystem::path(".") : folder), dir_(::opendir(folder_.c_str())) {
  if (dir_ != nullptr) return;
  const int err = errno;
  for (const int e : absent) {
    if (e == err) return;
  }
  sys_fail("cannot list", folder_, err);
}

FolderListing::~FolderListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

const dirent* FolderListing::next() {
  if (dir_ == nullptr) return nullptr;
  // readdir tells its end from its failure only by errno.
  errno = 0;
  const dirent* entry = ::readdir(dir_);
  if (entry == nullptr && errno != 0) sys_fail("cannot list", folder_, errno);
  return entry;
}

int FolderListing::fd() const { return dir_ != nullptr ? ::dirfd(dir_) : -1; }

namespace {

using file_internals::kRandomChars;
using file_internals::kTmpMark;

// The files that SQLite keeps beside a database, named after it: a database
// built under a temporary name leaves them under that name and a suffix.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

// The pid in a name of the temporary pattern ".<target>.tmp.<pid>.<6 chars>",
// or 0 when the name is not one of ours.
pid_t owner_of(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const std::size_t mark = name.rfind(kTmpMark);
  if (mark == std::string_view::npos || mark == 0) return 0;
  std::string_view rest = name.substr(mark + kTmpMark.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || rest.size() - dot - 1 != kRandomChars) return 0;
  long long pid = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9' || pid > 1'000'000'000) return 0;
    pid = pid * 10 + (c - '0');
  }
  for (char c : rest.substr(dot + 1)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
  }
  return static_cast<pid_t>(pid);
}

// The temporary file that `name` belongs to: `name` itself, or for a
// companion the name less its suffix; empty when neither is one of ours.
std::string_view temporary_of(std::string_view name) {
  if (owner_of(name) > 0) return name;
  for (std::string_view suffix : kCompanions) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      std::string_view base = name.substr(0, name.size() - suffix.size());
      if (owner_of(base) > 0) return base;
    }
  }
  return {};
}

// Whether nobody holds the temporary file `name` of `dfd` locked: its writer
// has let it go, or it is not there any more.
bool unlocked(int dfd, const char* name) {
  // Only a regular file is held locked. A link or a node that a commit kept
  // in place of the file it replaced (a link planted at a target) is nobody's
  // once its process has gone, and is not opened: a device might act on it.
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return !S_ISDIR(st.st_mode);
  const int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;
  const bool free = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder) {
  // A folder this user may not read is passed over as one that is not there:
  // its temporary files were never ours to see.
  FolderListing listing(folder, {ENOENT, ENOTDIR, EACCES, EPERM});
  const int dfd = listing.fd();
  while (const dirent* entry = listing.next()) {
    const std::string_view temporary = temporary_of(entry->d_name);
    if (temporary.empty()) continue;
    const pid_t pid = owner_of(temporary);
    if (pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    // A companion goes once its temporary file is free (or gone), which is
    // then removed too, whichever of them the listing gives first.
    if (unlocked(dfd, std::string(temporary).c_str())) ::unlinkat(dfd, entry->d_name, 0);
  }
}

void file_internals::remove_stale_once(const std::string& dir) {
  static std::mutex mu;
  static auto* cleaned = new std::unordered_set<std::string>;
  {
    std::lock_guard lock(mu);
    if (!cleaned->insert(dir).second) return;
  }
  try {
    remove_stale_temporaries(dir);
  } catch (...) {
    // Not cleaned: the next writer there lists the folder again.
    std::lock_guard lock(mu);
    cleaned->erase(dir);
    throw;
  }
}

HiddenTemporary make_hidden_temporary(const std::filesystem::path& target, unsigned mode, bool under_umask) {
  std::string tmpl = file_internals::tmp_prefix(file_internals::folder_of(target), target) + "XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) sys_fail("cannot create a temporary file for", target, errno);
  // mkostemp creates 0600; give the file the mode asked for. The lock tells
  // a later process that this file is still in use.
  const mode_t given =
      static_cast<mode_t>(mode) & (under_umask ? ~file_internals::process_umask() : static_cast<mode_t>(07777));
  if (::fchmod(fd, given) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    sys_fail("cannot write", target, e);
  }
  return {fd, std::filesystem::path(std::move(tmpl))};
}

}  // namespace core
