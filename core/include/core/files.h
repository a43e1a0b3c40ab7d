// Whole-file reads and writes.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace core {

// Every file read as input is first checked to be a regular file, after
// following links: a FIFO, a socket or a device named like a data file
// would block the reader or stream at it without end, and a folder reads as
// nothing. The check never blocks: a path is looked at before anything opens
// it, or opened without waiting (O_NONBLOCK) and looked at through what was
// opened.

// A path to be read that leads to something other than a regular file.
// code() is EISDIR for a folder and EINVAL otherwise; what() is one line such
// as "DIR/phase4/knowledge.db is a FIFO, not a regular file" (the path with
// core::printable).
class NotRegularFileError : public std::system_error {
 public:
  NotRegularFileError(const std::filesystem::path& path, unsigned st_mode);
  const char* what() const noexcept override { return message_.c_str(); }
  // What is there instead: "a folder", "a FIFO", "a socket", "a character
  // device", "a block device", or "something else".
  const char* kind() const { return kind_; }

 private:
  const char* kind_;
  std::string message_;
};

// A name that must be a folder and is something else. code() is ENOTDIR;
// what() is one line such as "DIR/phase4 is a file, not a folder" or
// "DIR/phase4 is a link to 'X', which does not exist".
class NotAFolderError : public std::system_error {
 public:
  NotAFolderError(const std::filesystem::path& path, const std::string& what_is_there);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Makes the folder `path` and each missing folder above it, as
// std::filesystem::create_directories does. A name on the way taken by
// something other than a folder (a file, a link that leads nowhere) throws
// NotAFolderError naming the first such name; any other failure throws
// std::system_error naming `path`.
void make_folders(const std::filesystem::path& path);

// Checks, making nothing, that make_folders(path) would leave a folder at
// `path` into which this process may write: a name on the way that leads to
// no folder throws NotAFolderError as make_folders does, and the deepest
// folder there (`path` itself, or the one that would hold what is missing)
// must let this process make files in it (by its effective ids and
// capabilities), else std::system_error: "cannot write in PATH: ..." or
// "cannot make the folder PATH: ...".
void check_writable_folder(const std::filesystem::path& path);

// Checks, changing nothing, that a file renamed onto `path` would take its
// name there: nothing is there, or something rename(2) replaces. A folder
// there throws std::system_error "cannot replace PATH: Is a directory"; so
// does, with "Operation not permitted" and the reason, a file in a sticky
// folder (mode 1000) that this process may not remove: it owns neither the
// file nor the folder and lacks CAP_FOWNER. A name that cannot be looked at
// passes: whatever stands in the way is said by what writes there.
void check_replaceable(const std::filesystem::path& path);

// Whether a folder is at `path` (after following links): true for a folder,
// false when nothing is there. Anything else there, a link that leads
// nowhere included, throws NotAFolderError; a path that cannot be looked at
// throws std::system_error naming it.
bool folder_at(const std::filesystem::path& path);

// Whether an input file is at `path`: true for a regular file (after
// following links), false when nothing is there (a link that leads nowhere
// included). Anything else there throws NotRegularFileError; a path that
// cannot be looked at (no permission, a loop of links) throws
// std::system_error naming it. Looks without opening, so it serves readers
// that hand the path to a library (SQLite) as well as those that read it.
bool regular_file_at(const std::filesystem::path& path);

// Reads the whole file. Throws std::system_error naming the path on failure
// (missing file, no permission), NotRegularFileError for a path that leads to
// something other than a regular file.
std::string read_file(const std::filesystem::path& path);

// The same into `data`, which it replaces, keeping its capacity: a caller
// that reads many files into one string touches fresh memory only for the
// largest. On failure `data` holds no file's text.
void read_file_into(const std::filesystem::path& path, std::string& data);

// Reads a file block by block, opened and refused as read_file opens and
// refuses it; errors as read_file's. One thread per reader.
class FileReader {
 public:
  // Whether a link at the path itself is followed or refused (as something
  // other than a regular file, ELOOP): a file that must be the user's own is
  // not taken through a link that someone else may have placed.
  enum class Links { kFollowed, kRefused };

  explicit FileReader(std::filesystem::path path, Links links = Links::kFollowed);
  ~FileReader();

  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Up to `size` bytes into `into`; 0 at the end of the file.
  std::size_t read(char* into, std::size_t size);

  // The file as opened (owner, mode, device and inode).
  const struct stat& status() const { return status_; }

 private:
  std::filesystem::path path_;
  struct stat status_ {};
  int fd_;
};

// The entries of one folder, in the folder's own order, "." and ".."
// included. A read of the listing that fails is an error (std::system_error
// "cannot list FOLDER: Input/output error"), never the end of the listing:
// a folder whose listing broke off must not pass for one that holds less.
// One thread per listing.
class FolderListing {
 public:
  // Opens `folder` for listing. Where opening fails with an errno among
  // `absent` (ENOENT for a folder that need not be there, say), the listing
  // is empty; any other failure throws std::system_error naming the folder.
  explicit FolderListing(const std::filesystem::path& folder, std::initializer_list<int> absent = {});
  ~FolderListing();

  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // The next entry (valid until the next call), or nullptr at the end.
  const dirent* next();
  // The open folder, for calls relative to it (openat); -1 when the listing
  // is empty because the folder was absent.
  int fd() const;

 private:
  std::filesystem::path folder_;
  DIR* dir_ = nullptr;
};

// Writes one file whole, in as many pieces as the caller likes, and gives it
// its name only at commit(): until then the target (if any) is untouched, and a
// writer destroyed without commit, or a process that dies, leaves nothing
// behind. The bytes go to an unnamed file in the target's folder (O_TMPFILE)
// where the file system has one, else to a hidden temporary file named
// ".<target>.tmp.<pid>.<random>"; commit() gives the file a unique hidden name
// and renames it over the target, so a link planted at the target is replaced,
// not followed. The first writer of a process in a folder removes the hidden
// temporary files of that pattern there whose process is gone
// (remove_stale_temporaries). The file gets mode 0666
// under the umask. One thread per writer; failures throw std::system_error
// naming the target.
//
// With Target::kFileItNames the writer serves a file that the user keeps and
// may have linked elsewhere or protected: it follows links at the target and
// replaces the file they lead to (writing beside that file), with that file's
// permission bits. A target that does not exist yet is written as with
// Target::kName.
class FileWriter {
 public:
  enum class Target { kName, kFileItNames };

  explicit FileWriter(std::filesystem::path path, Target target = Target::kName);
  ~FileWriter();  // without commit: the bytes are dropped

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void append(std::string_view bytes);
  // Does all of commit() that can fail but the rename, for a caller that
  // must know before it commits something else: the file is closed (which
  // reports a write the file system deferred) under a hidden name of its own
  // beside the target, and the target may be replaced (check_replaceable).
  // The target is still untouched; commit() then only renames, which fails
  // only when the folder has changed since. Optional: commit() does it when
  // it was not done.
  void prepare();
  // Asks the system to start writing what was appended to the disk, without
  // waiting: for a writer whose commit() comes later, whose rename would
  // otherwise wait for that writing (a file system that writes a file's data
  // before a rename replaces another with it). Changes nothing else.
  void start_writeback() noexcept;
  // Replaces the target with what was appended. The writer is finished
  // afterwards, whether commit succeeded or not.
  void commit();

  // The file that commit() replaces: the target, or the file its links lead
  // to with Target::kFileItNames.
  const std::filesystem::path& path() const { return path_; }

  // Test hook: when false, writers opened afterwards use a named temporary
  // file even where the file system offers unnamed ones. Process-wide.
  static void use_unnamed_files(bool use);

 private:
  friend void commit_together(std::span<FileWriter* const> writers);
  friend class FileGroup;
  enum class Keeping { kExchange, kLink, kCopy };

  void discard() noexcept;
  // commit_together's steps. replace_keeping gives the prepared file the
  // target's name and keeps the file it replaces under a hidden name
  // (kept_), by `how` as far as the file system offers it (a method it
  // refuses is replaced in `how` by the next); on failure the target is as
  // it was. put_back undoes it (0, or the errno of a failure), let_go ends
  // it, removing the kept file.
  void replace_keeping(Keeping& how);
  int put_back() noexcept;
  void let_go() noexcept;

  std::filesystem::path path_;
  std::string dir_;       // the target's folder
  std::string tmp_name_;  // the named temporary file in dir_, or "" for an unnamed one
  int fd_ = -1;
  bool prepared_ = false;  // closed under tmp_name_, waiting for the rename
  bool placed_ = false;    // replace_keeping has given the file its name
  std::string kept_;       // the file it replaced, under a hidden name; "" for none
};

// Removes from `folder` the hidden temporary files of FileWriter's pattern
// whose process no longer runs and that nobody holds locked, and the files
// that SQLite keeps beside such a file when it is a database (its name and
// "-wal", "-shm" or "-journal"). Best effort for each file: one that
// cannot be looked at or removed stays. The listing itself is no guess: a
// listing that fails throws std::system_error naming the folder, save for a
// folder that is not there or that this user may not read, which has nothing
// to clean up for it.
void remove_stale_temporaries(const std::filesystem::path& folder);

// A new empty file under a hidden temporary name of FileWriter's pattern
// beside `target`, for a caller that fills it by means of its own (SQLite)
// and gives it its name itself. It has `mode` (under the umask when
// `under_umask`) and stays locked while `fd` is open, so that
// remove_stale_temporaries leaves it and its companions alone for as long as
// the caller holds it. The caller closes `fd` and removes or renames the
// file. Throws std::system_error naming the target.
struct HiddenTemporary {
  int fd;
  std::filesystem::path path;
};
HiddenTemporary make_hidden_temporary(const std::filesystem::path& target, unsigned mode, bool under_umask = true);

// Replaces `path` with `bytes` as one step, through a FileWriter: on failure
// std::system_error is thrown and the previous file stays whole.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       FileWriter::Target target = FileWriter::Target::kName);

// Gives the files of `writers`, which belong together, their names: all of
// them or none. Each is prepared first, so that a failure while writing (a
// full disk, a file-size limit) or a target that may not be replaced leaves
// every target as it was. Then they take their names in order, each keeping
// the file it replaces under a hidden name (swapped with it where the file
// system can, else linked, else copied: the name is never missing): a name
// refused (the folder changed since) puts back every file replaced before it,
// and the error, naming the refused target, leaves every target as it was.
// Once all have their names, the kept files are removed side by side
// (removing a large file frees its blocks, which takes a while). A process
// killed among the renames may leave some targets replaced and the others
// not, and the kept files under their hidden names, which
// remove_stale_temporaries removes later. Every writer is finished
// afterwards. Failures throw std::system_error.
void commit_together(std::span<FileWriter* const> writers);

// Files that belong together, each written whole under a hidden name beside
// its target and prepared (FileWriter::prepare) as it is added, so that what
// can fail has failed before commit() gives them all their names
// (commit_together). A group destroyed without commit replaces nothing and
// leaves nothing behind. One thread at a time.
class FileGroup {
 public:
  FileGroup() = default;
  FileGroup(FileGroup&&) = default;
  FileGroup& operator=(FileGroup&&) = default;

  // Errors as FileWriter's, naming `path`; the files added before stay in
  // the group. `target` as FileWriter's.
  void add(const std::filesystem::path& path, std::string_view bytes,
           FileWriter::Target target = FileWriter::Target::kName);
  // commit_together for every file added, in the order added; the group is
  // empty afterwards, whether it succeeded or not.
  void commit();
  bool empty() const { return writers_.empty(); }

  // What a read of `path` will give once the group has committed, when
  // `path` leads to the name of one of its files (a link at its last name
  // followed as a read follows it, the folders above it as they are now):
  // for a caller that must read such a path before the commit. Nothing when
  // it leads elsewhere. Throws std::system_error when the prepared file
  // cannot be read.
  std::optional<std::string> bytes_at(const std::filesystem::path& path) const;

 private:
  std::vector<std::unique_ptr<FileWriter>> writers_;
};

// Replaces several files that belong together (path, bytes), all or none, as
// commit_together does.
void write_files_atomic(std::span<const std::pair<std::filesystem::path, std::string_view>> files);

namespace detail {

// A seam for tests of commit_together. Not for use outside tests; the
// defaults are those of every run.
struct CommitSeam {
  // Called with the target before each step of commit_together that may be
  // refused (a swap, a link, a rename; not the putting back): an errno to
  // refuse that step with, as the system would, or 0 to take it. Nothing
  // when empty.
  std::function<int(const std::filesystem::path& target)> before_step;
  // Keeps a replaced file by linking it (true) or copying it (false) from
  // the start, as where the file system swaps no files (false: nor links
  // them).
  std::optional<bool> keep_by_link;
};
CommitSeam& commit_seam();

}  // namespace detail

}  // namespace core
