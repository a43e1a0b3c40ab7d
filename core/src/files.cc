#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/parallel.h"
#include "core/printable.h"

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

std::atomic<bool> unnamed_files{true};

constexpr std::string_view kTmpMark = ".tmp.";
constexpr std::size_t kRandomChars = 6;

// Six characters for a temporary name; callers retry on a clash.
std::string random_chars() {
  static std::atomic<std::uint64_t> counter{0};
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 29;
  std::string out(kRandomChars, 'A');
  for (char& c : out) {
    c = kChars[x % 62];
    x /= 62;
  }
  return out;
}

// "<dir>/.<name>.tmp.<pid>." without the random part.
std::string tmp_prefix(const std::string& dir, const std::filesystem::path& target) {
  return dir + "/." + target.filename().string() + std::string(kTmpMark) + std::to_string(::getpid()) + ".";
}

// The files that SQLite keeps beside a database, named after it: a database
// built under a temporary name leaves them under that name and a suffix.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

// The pid in a name of our temporary pattern ".<target>.tmp.<pid>.<6 chars>",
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

HiddenTemporary make_hidden_temporary(const std::filesystem::path& target, unsigned mode, bool under_umask) {
  const std::filesystem::path parent = target.parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  std::string tmpl = tmp_prefix(dir, target) + "XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) sys_fail("cannot create a temporary file for", target, errno);
  // mkostemp creates 0600; give the file the mode asked for. The lock tells
  // a later process that this file is still in use.
  const mode_t given = static_cast<mode_t>(mode) & (under_umask ? ~process_umask() : 07777);
  if (::fchmod(fd, given) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    sys_fail("cannot write", target, e);
  }
  return {fd, std::filesystem::path(std::move(tmpl))};
}

namespace {

// Once per folder and process: only processes that ended before this one
// can have left such files, and a folder that receives many files (a
// generator's events/) must not be listed for each.
void remove_stale_once(const std::string& dir) {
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

}  // namespace

namespace {

const char* kind_of(unsigned st_mode) {
  if (S_ISREG(st_mode)) return "a file";
  if (S_ISDIR(st_mode)) return "a folder";
  if (S_ISFIFO(st_mode)) return "a FIFO";
  if (S_ISSOCK(st_mode)) return "a socket";
  if (S_ISCHR(st_mode)) return "a character device";
  if (S_ISBLK(st_mode)) return "a block device";
  return "something else";
}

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

std::string read_file(const std::filesystem::path& path) {
  std::string data;
  read_file_into(path, data);
  return data;
}

NotRegularFileError::NotRegularFileError(const std::filesystem::path& path, unsigned st_mode)
    : std::system_error(std::make_error_code(S_ISDIR(st_mode) ? std::errc::is_a_directory
                                                               : std::errc::invalid_argument)),
      kind_(kind_of(st_mode)),
      message_(printable(path.string()) + " is " + kind_ + ", not a regular file") {}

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

namespace {

// Whether this process holds `cap` in its effective set.
bool capable(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

void check_replaceable(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) sys_fail("cannot replace", path, EISDIR);
  const uid_t me = ::geteuid();
  if (st.st_uid == me) return;
  // In a sticky folder only the file's owner, the folder's or a process
  // that may act for any owner removes a name, a rename over it included.
  const std::filesystem::path parent = path.parent_path();
  struct stat folder;
  if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0 ||
      folder.st_uid == me || capable(CAP_FOWNER)) {
    return;
  }
  throw std::system_error(EPERM, std::generic_category(),
                          "cannot replace " + path.string() + ": it belongs to another user, in the sticky folder " +
                              (parent.empty() ? std::string(".") : parent.string()) + " of another user");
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

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    sys_fail("cannot look at", path, errno);
  }
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(path, st.st_mode);
  return true;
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

void FileWriter::use_unnamed_files(bool use) { unnamed_files.store(use); }

FileWriter::FileWriter(std::filesystem::path path, Target target) : path_(std::move(path)) {
  // The permission bits of the file a kFileItNames writer replaces.
  int kept_mode = -1;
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
  const std::filesystem::path parent = path_.parent_path();
  dir_ = parent.empty() ? std::string(".") : parent.string();
  remove_stale_once(dir_);
  if (unnamed_files.load()) {
    // The kernel applies the umask to the mode given here.
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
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
  HiddenTemporary made = make_hidden_temporary(path_, kept_mode >= 0 ? static_cast<unsigned>(kept_mode) : 0666,
                                                /*under_umask=*/kept_mode < 0);
  fd_ = made.fd;
  tmp_name_ = made.path.string();
}

FileWriter::~FileWriter() { discard(); }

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
    for (int attempt = 0;; ++attempt) {
      std::string name = tmp_prefix(dir_, path_) + random_chars();
      if (::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          (errno == ENOENT && ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
        tmp_name_ = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt > 100) fail_with("cannot write", errno);
    }
  }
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
  if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void FileWriter::commit() {
  prepare();
  if (::rename(tmp_name_.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    discard();
    sys_fail("cannot replace", path_, e);
  }
  tmp_name_.clear();
  prepared_ = false;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, FileWriter::Target target) {
  FileWriter writer(path, target);
  writer.append(bytes);
  writer.commit();
}

namespace detail {

CommitSeam& commit_seam() {
  static CommitSeam seam;
  return seam;
}

}  // namespace detail

namespace {

// A step of commit_together towards `target` that may be refused: `call` (0
// or -1 with errno set, as a system call), or the refusal the test seam asks
// for.
template <typename Call>
int step(const std::filesystem::path& target, Call call) {
  if (const auto& before = detail::commit_seam().before_step) {
    if (const int err = before(target); err != 0) {
      errno = err;
      return -1;
    }
  }
  return call();
}

// A file system that has no such operation of renameat2 says so thus.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// An error whose whole message is given.
class ReplaceError : public std::system_error {
 public:
  ReplaceError(int err, std::string message)
      : std::system_error(err, std::generic_category()), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Undoes a failed copy_of: `made` goes, errno stays. Returns -1.
int unmake(const char* made) {
  const int err = errno;
  ::unlink(made);
  errno = err;
  return -1;
}

// Copies the bytes of the open file `in` to `out`: 0, or -1 with errno set.
int copy_bytes(int in, int out) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (n < 0 && errno != EINTR) return -1;
      if (n > 0) done += n;
    }
  }
}

// Makes at the new name `copy` a copy of what is at `target` (a link there
// copied as a link), with its permission bits and, where this process may
// give it, its owner: 0, or -1 with errno set and nothing made at `copy`.
int copy_of(const char* target, const char* copy) {
  struct stat st;
  if (::lstat(target, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) {
    const int in = ::open(target, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (in < 0) return -1;
    const int out = ::open(copy, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
      const int err = errno;
      ::close(in);
      errno = err;
      return -1;
    }
    // The owner first: giving a file away clears its set-user-ID bits.
    (void)!::fchown(out, st.st_uid, st.st_gid);
    int done = copy_bytes(in, out);
    if (done == 0) done = ::fchmod(out, st.st_mode & 07777);
    const int err = errno;
    ::close(in);
    if (::close(out) != 0 && done == 0) return unmake(copy);
    errno = err;
    return done == 0 ? 0 : unmake(copy);
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const std::filesystem::path to = std::filesystem::read_symlink(target, ec);
    if (ec) {
      errno = ec.value();
      return -1;
    }
    if (::symlink(to.c_str(), copy) != 0) return -1;
    (void)!::lchown(copy, st.st_uid, st.st_gid);
    return 0;
  }
  // A FIFO, a socket or a device: a node of the same kind.
  if (::mknod(copy, st.st_mode & S_IFMT, st.st_rdev) != 0) return -1;
  (void)!::lchown(copy, st.st_uid, st.st_gid);
  return ::chmod(copy, st.st_mode & 07777) == 0 ? 0 : unmake(copy);
}

}  // namespace

void FileWriter::replace_keeping(Keeping& how) {
  prepare();
  const char* from = tmp_name_.c_str();
  const char* to = path_.c_str();
  auto fail = [&](int err) {
    discard();
    sys_fail("cannot replace", path_, err);
  };
  auto placed = [&](std::string kept) {
    kept_ = std::move(kept);
    tmp_name_.clear();
    prepared_ = false;
    placed_ = true;
  };
  if (how == Keeping::kExchange) {
    for (;;) {
      // Swapped, the replaced file is left under the name this one had.
      if (step(path_, [&] { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); }) == 0) {
        return placed(tmp_name_);
      }
      if (errno != ENOENT) break;
      // Nothing to keep; unless a file was given the name meanwhile.
      if (step(path_, [&] { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }) == 0) {
        return placed({});
      }
      if (errno != EEXIST) break;
    }
    if (!unsupported(errno)) fail(errno);
    how = Keeping::kLink;
  }
  // Without a swap the replaced file is kept under a hidden name of its own
  // (of the temporary pattern, so that a process killed meanwhile leaves
  // nothing that stays): linked, or where a link is refused (a file of
  // another user where the system protects such links, a file system
  // without links) copied. Either way the target keeps its name until the
  // rename gives it to the new file.
  std::string kept;
  for (int attempt = 0;; ++attempt) {
    kept = tmp_prefix(dir_, path_) + random_chars();
    const bool by_link = how == Keeping::kLink;
    if (step(path_, [&] {
          return by_link ? ::linkat(AT_FDCWD, to, AT_FDCWD, kept.c_str(), 0) : copy_of(to, kept.c_str());
        }) == 0) {
      break;
    }
    if (errno == EEXIST && attempt < 100) continue;
    if (errno == ENOENT) {
      kept.clear();  // nothing had the name
      break;
    }
    if (!by_link) fail(errno);
    how = Keeping::kCopy;
  }
  if (step(path_, [&] { return ::rename(from, to); }) != 0) {
    const int err = errno;
    if (!kept.empty()) ::unlink(kept.c_str());
    fail(err);
  }
  placed(std::move(kept));
}

int FileWriter::put_back() noexcept {
  if (!placed_) return 0;
  placed_ = false;
  const int done = kept_.empty() ? ::unlink(path_.c_str()) : ::rename(kept_.c_str(), path_.c_str());
  if (done != 0) return errno;
  kept_.clear();
  return 0;
}

void FileWriter::let_go() noexcept {
  if (!kept_.empty()) ::unlink(kept_.c_str());
  kept_.clear();
  placed_ = false;
}

void commit_together(std::span<FileWriter* const> writers) {
  for (FileWriter* writer : writers) writer->prepare();
  const detail::CommitSeam& seam = detail::commit_seam();
  FileWriter::Keeping how = !seam.keep_by_link   ? FileWriter::Keeping::kExchange
                            : *seam.keep_by_link ? FileWriter::Keeping::kLink
                                                 : FileWriter::Keeping::kCopy;
  std::size_t placed = 0;
  try {
    for (; placed < writers.size(); ++placed) writers[placed]->replace_keeping(how);
  } catch (const std::system_error& e) {
    // Each step undone, latest first, is one taken a moment ago, by the same
    // process on the same names: refused only where the folder was changed
    // meanwhile, which the error then says.
    std::string not_back;
    for (std::size_t k = placed; k-- > 0;) {
      FileWriter& writer = *writers[k];
      if (const int err = writer.put_back(); err != 0) {
        not_back += "; " + writer.path_.string() + " keeps its new file, as its earlier file could not be put back (" +
                    std::strerror(err) + ")" +
                    (writer.kept_.empty() ? std::string() : ": it is " + writer.kept_);
      }
    }
    if (not_back.empty()) throw;
    throw ReplaceError(e.code().value(), e.what() + not_back);
  }
  for_each_index(writers.size(), worker_count(writers.size()), [&](std::size_t k) { writers[k]->let_go(); });
}

void FileGroup::add(const std::filesystem::path& path, std::string_view bytes, FileWriter::Target target) {
  auto writer = std::make_unique<FileWriter>(path, target);
  writer->append(bytes);
  writer->prepare();
  writers_.push_back(std::move(writer));
}

void FileGroup::commit() {
  const std::vector<std::unique_ptr<FileWriter>> owned = std::move(writers_);
  writers_.clear();
  std::vector<FileWriter*> writers;
  writers.reserve(owned.size());
  for (const auto& writer : owned) writers.push_back(writer.get());
  commit_together(writers);
}

std::optional<std::string> FileGroup::bytes_at(const std::filesystem::path& path) const {
  // Each file's folder, told by its device and inode, so that any path to
  // that folder (through links, or . and ..) is seen to lead there.
  auto folder_of = [](const std::filesystem::path& file, struct stat& st) {
    const std::filesystem::path parent = file.parent_path();
    return ::stat(parent.empty() ? "." : parent.c_str(), &st) == 0;
  };
  std::vector<struct stat> folders(writers_.size());
  std::vector<bool> seen(writers_.size());
  for (std::size_t k = 0; k < writers_.size(); ++k) seen[k] = folder_of(writers_[k]->path_, folders[k]);
  std::filesystem::path at = path;
  // A chain of links as long as the system follows.
  for (int links = 0; links <= 40; ++links) {
    const std::filesystem::path name = at.filename();
    struct stat folder;
    if (!name.empty() && name != "." && name != ".." && folder_of(at, folder)) {
      for (std::size_t k = 0; k < writers_.size(); ++k) {
        const FileWriter& writer = *writers_[k];
        if (seen[k] && writer.path_.filename() == name && folders[k].st_dev == folder.st_dev &&
            folders[k].st_ino == folder.st_ino) {
          return read_file(writer.tmp_name_);
        }
      }
    }
    struct stat st;
    std::error_code ec;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    const std::filesystem::path to = std::filesystem::read_symlink(at, ec);
    if (ec) return std::nullopt;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return std::nullopt;
}

void write_files_atomic(std::span<const std::pair<std::filesystem::path, std::string_view>> files) {
  FileGroup group;
  for (const auto& [path, bytes] : files) group.add(path, bytes);
  group.commit();
}

}  // namespace core
