#include "core/file_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file_read.h"
#include "core/log.h"
#include "core/parallel.h"
#include "file_internals.h"

namespace core {

using file_internals::sys_fail;

namespace detail {

CommitSeam& commit_seam() {
  static CommitSeam seam;
  return seam;
}

}  // namespace detail

namespace {

using Step = detail::CommitSeam::Step;

// A step of a commit on `path` (the target, or a kept file) that may be
// refused: `call` (0 or -1 with errno set, as a system call), or the refusal
// the test seam asks for.
template <typename Call>
int step(Step kind, const std::filesystem::path& path, Call call) {
  const detail::CommitSeam& seam = detail::commit_seam();
  int err = seam.before_each_step ? seam.before_each_step(kind, path) : 0;
  if (err == 0 && kind != Step::kRemoveKept && seam.before_step) err = seam.before_step(path);
  if (err != 0) {
    errno = err;
    return -1;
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

// Moves what is at `target` to the new name `aside`: 0, or -1 with errno set.
int move_aside(const char* target, const char* aside) {
  if (::renameat2(AT_FDCWD, target, AT_FDCWD, aside, RENAME_NOREPLACE) == 0) return 0;
  // Without renameat2's flags the name is still one of this process's own
  // pattern, which nothing else takes.
  return unsupported(errno) ? ::rename(target, aside) : -1;
}

// The next way of keeping a file, once `way` cannot be taken.
detail::Keeping next(detail::Keeping way) {
  switch (way) {
    case detail::Keeping::kSwap:
      return detail::Keeping::kLink;
    case detail::Keeping::kLink:
      return detail::Keeping::kCopy;
    case detail::Keeping::kCopy:
    case detail::Keeping::kMoveAside:
      break;
  }
  return detail::Keeping::kMoveAside;
}

}  // namespace

FileGroup::~FileGroup() { drop(files_); }

FileGroup::FileGroup(FileGroup&& other) noexcept : files_(std::exchange(other.files_, {})) {}

FileGroup& FileGroup::operator=(FileGroup&& other) noexcept {
  if (this != &other) {
    drop(files_);
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

void FileGroup::drop(std::vector<File>& files) noexcept {
  for (File& file : files) {
    if (!file.hidden.empty()) ::unlink(file.hidden.c_str());
    file.hidden.clear();
  }
  files.clear();
}

void FileGroup::add(const std::filesystem::path& path, std::string_view bytes, FileWriter::Target target) {
  FileWriter writer(path, target);
  writer.append(bytes);
  add(writer);
}

void FileGroup::add(FileWriter& writer) {
  File file;
  file.target = writer.path();
  files_.reserve(files_.size() + 1);
  file.hidden = writer.release_prepared();
  files_.push_back(std::move(file));
}

void FileGroup::place(File& file, bool& swaps) {
  using detail::Keeping;
  const char* from = file.hidden.c_str();
  const char* to = file.target.c_str();
  auto fail = [&](int err) { sys_fail("cannot replace", file.target, err); };
  auto placed = [&](std::string kept) {
    file.kept = std::move(kept);
    file.hidden.clear();
    file.placed = true;
  };
  Keeping way = detail::commit_seam().first_way.value_or(Keeping::kSwap);
  if (way == Keeping::kSwap && !swaps) way = Keeping::kLink;
  if (way == Keeping::kSwap) {
    for (;;) {
      // Swapped, the replaced file is left under the name this one had.
      if (step(Step::kSwap, file.target,
               [&] { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); }) == 0) {
        return placed(file.hidden);
      }
      if (errno != ENOENT) break;
      // Nothing to keep; unless a file was given the name meanwhile.
      if (step(Step::kRename, file.target,
               [&] { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }) == 0) {
        return placed({});
      }
      if (errno != EEXIST) break;
    }
    if (!unsupported(errno)) fail(errno);
    swaps = false;
    way = Keeping::kLink;
  }
  // Without a swap the replaced file is kept under a hidden name of its own
  // (of the temporary pattern, so that a process killed meanwhile leaves
  // nothing that stays): linked, or where a link is refused (a file of
  // another user where the system protects such links, a file system
  // without links) copied; either way the target keeps its name until the
  // rename gives it to the new file. Where no copy can be made, the file is
  // moved aside: a refused commit would be worse than a name missing for
  // the moment between the two renames.
  const std::string prefix = file_internals::tmp_prefix(file_internals::folder_of(file.target), file.target);
  std::string kept;
  for (int attempt = 0;; ++attempt) {
    kept = prefix + file_internals::random_chars();
    const char* aside = kept.c_str();
    int done = -1;
    switch (way) {
      case Keeping::kSwap:
      case Keeping::kLink:
        done = step(Step::kLink, file.target, [&] { return ::linkat(AT_FDCWD, to, AT_FDCWD, aside, 0); });
        break;
      case Keeping::kCopy:
        done = step(Step::kCopy, file.target, [&] { return copy_of(to, aside); });
        break;
      case Keeping::kMoveAside:
        done = step(Step::kMoveAside, file.target, [&] { return move_aside(to, aside); });
        break;
    }
    if (done == 0) break;
    if (errno == EEXIST && attempt < 100) continue;
    if (errno == ENOENT) {
      kept.clear();  // nothing had the name
      break;
    }
    if (way == Keeping::kMoveAside) {
      const int err = errno;
      throw std::system_error(err, std::generic_category(),
                              "cannot replace " + file.target.string() +
                                  ": cannot keep the file it replaces (moving it aside failed)");
    }
    way = next(way);
  }
  if (step(Step::kRename, file.target, [&] { return ::rename(from, to); }) != 0) {
    const int err = errno;
    if (kept.empty()) fail(err);
    if (way != Keeping::kMoveAside) {
      ::unlink(kept.c_str());
      fail(err);
    }
    if (::rename(kept.c_str(), to) != 0) {
      const int back = errno;
      throw ReplaceError(err, "cannot replace " + file.target.string() + ": " + std::strerror(err) +
                                  "; its earlier file could not be put back (" + std::strerror(back) +
                                  "): it is " + kept);
    }
    fail(err);
  }
  placed(std::move(kept));
}

int FileGroup::put_back(File& file) noexcept {
  if (!file.placed) return 0;
  file.placed = false;
  const int done =
      file.kept.empty() ? ::unlink(file.target.c_str()) : ::rename(file.kept.c_str(), file.target.c_str());
  if (done != 0) return errno;
  file.kept.clear();
  return 0;
}

void FileGroup::commit() {
  std::vector<File> files = std::exchange(files_, {});
  // Whatever has not taken its name goes, whether the commit succeeded or not.
  struct Drop {
    std::vector<File>& files;
    ~Drop() { FileGroup::drop(files); }
  } drop_at_end{files};
  bool swaps = true;
  std::size_t placed = 0;
  try {
    for (; placed < files.size(); ++placed) place(files[placed], swaps);
  } catch (const std::system_error& e) {
    // Each step undone, latest first, is one taken a moment ago, by the same
    // process on the same names: refused only where the folder was changed
    // meanwhile, which the error then says.
    std::string not_back;
    for (std::size_t k = placed; k-- > 0;) {
      File& file = files[k];
      if (const int err = put_back(file); err != 0) {
        not_back += "; " + file.target.string() + " keeps its new file, as its earlier file could not be put back (" +
                    std::strerror(err) + ")" + (file.kept.empty() ? std::string() : ": it is " + file.kept);
      }
    }
    if (not_back.empty()) throw;
    throw ReplaceError(e.code().value(), e.what() + not_back);
  }
  let_go(files);
}

void FileGroup::let_go(std::vector<File>& files) {
  // The seam is asked here, on this thread, for each file in turn.
  std::vector<int> failed(files.size());
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (!files[k].kept.empty()) failed[k] = step(Step::kRemoveKept, files[k].kept, [] { return 0; }) == 0 ? 0 : errno;
  }
  for_each_index(files.size(), worker_count(files.size()), [&](std::size_t k) {
    if (files[k].kept.empty() || failed[k] != 0) return;
    if (::unlink(files[k].kept.c_str()) != 0 && errno != ENOENT) failed[k] = errno;
  });
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (failed[k] == 0) continue;
    // The commit is whole: what is left is a hidden file of this process,
    // which the next writer there removes once this process has ended.
    log_warning(named_logger("tavren.files"),
                "tavren: left " + files[k].kept + " behind, the earlier " + files[k].target.filename().string() +
                    ", which could not be removed (" + std::strerror(failed[k]) +
                    "); the next command that writes in " + file_internals::folder_of(files[k].target) +
                    " removes it");
  }
}

std::optional<std::string> FileGroup::bytes_at(const std::filesystem::path& path) const {
  // Each file's folder, told by its device and inode, so that any path to
  // that folder (through links, or . and ..) is seen to lead there.
  auto folder_of = [](const std::filesystem::path& file, struct stat& st) {
    return ::stat(file_internals::folder_of(file).c_str(), &st) == 0;
  };
  std::vector<struct stat> folders(files_.size());
  std::vector<bool> seen(files_.size());
  for (std::size_t k = 0; k < files_.size(); ++k) seen[k] = folder_of(files_[k].target, folders[k]);
  std::filesystem::path at = path;
  // A chain of links as long as the system follows.
  for (int links = 0; links <= 40; ++links) {
    const std::filesystem::path name = at.filename();
    struct stat folder;
    if (!name.empty() && name != "." && name != ".." && folder_of(at, folder)) {
      for (std::size_t k = 0; k < files_.size(); ++k) {
        const File& file = files_[k];
        if (seen[k] && file.target.filename() == name && folders[k].st_dev == folder.st_dev &&
            folders[k].st_ino == folder.st_ino) {
          return read_file(file.hidden);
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

}  // namespace core
