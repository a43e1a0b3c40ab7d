// Folders: making them, the checks made before writing into one, listing one,
// and the hidden temporary files that writers leave in one.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

namespace core {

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

// Files under a hidden temporary name beside their place,
// ".<name>.tmp.<pid>.<6 characters>", are a writer's work in progress: a new
// file before it takes its name (core::FileWriter, a new knowledge base), or
// the file a commit replaced, kept until every file of its group has its name
// (core::FileGroup). A process killed meanwhile leaves them behind, and the
// first writer of a later process in that folder removes them.

// Removes from `folder` the hidden temporary files of that pattern whose
// process no longer runs and that nobody holds locked, and the files that
// SQLite keeps beside such a file when it is a database (its name and
// "-wal", "-shm" or "-journal"). Best effort for each file: one that
// cannot be looked at or removed stays. The listing itself is no guess: a
// listing that fails throws std::system_error naming the folder, save for a
// folder that is not there or that this user may not read, which has nothing
// to clean up for it.
void remove_stale_temporaries(const std::filesystem::path& folder);

// A new empty file under a hidden temporary name beside `target`, for a
// caller that fills it by means of its own (SQLite) and gives it its name
// itself. It has `mode` (under the umask when `under_umask`) and stays locked
// while `fd` is open, so that remove_stale_temporaries leaves it and its
// companions alone for as long as the caller holds it. The caller closes `fd`
// and removes or renames the file. Throws std::system_error naming the
// target.
struct HiddenTemporary {
  int fd;
  std::filesystem::path path;
};
HiddenTemporary make_hidden_temporary(const std::filesystem::path& target, unsigned mode, bool under_umask = true);

}  // namespace core
