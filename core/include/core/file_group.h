// Files that belong together, replaced all together or not at all.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_writer.h"

namespace core {

// Files that belong together (an advisory and its texts, the signal files of
// one run), each written whole under a hidden name beside its target and
// prepared (FileWriter::prepare) as it is added, so that what can fail while
// writing (a full disk, a file-size limit) or a target that may not be
// replaced has failed before commit() gives them all their names: all of
// them or none. A group destroyed without commit replaces nothing and leaves
// nothing behind. Movable; one thread at a time.
//
// commit() gives the files their names in the order added, each keeping the
// file it replaces under a hidden name of the temporary pattern: swapped with
// it where the file system can, else linked, else copied (bytes, mode and
// owner), so that the name is never missing. Where none of these can be made
// (no swap, a link refused, and no copy: a file this user may not read, no
// room for a second copy, a device node this user may not make), the file
// there is moved aside to the hidden name and the new file renamed to its
// name: a process killed between the two leaves that name missing, and its
// earlier file under the hidden name. A name refused (the folder
// changed since the files were added), or a file that cannot even be moved
// aside, puts back every file replaced before it, latest first, and the
// error, naming the refused target (and saying where the keeping failed),
// leaves every target as it was. Once all have their names, the kept files
// are removed side by side (removing a large file frees its blocks, which
// takes a while); one that cannot be removed stays, said in one warning
// line. A process killed among the renames may leave some targets replaced
// and the others not, and the kept files under their hidden names: the next
// writer in that folder removes those (remove_stale_temporaries).
class FileGroup {
 public:
  FileGroup() = default;
  ~FileGroup();  // without commit: the files added are dropped
  FileGroup(FileGroup&& other) noexcept;
  FileGroup& operator=(FileGroup&& other) noexcept;

  // Adds a file that replaces `path` with `bytes`, written through a
  // FileWriter with `target`. Errors as FileWriter's, naming `path`; the
  // files added before stay in the group.
  void add(const std::filesystem::path& path, std::string_view bytes,
           FileWriter::Target target = FileWriter::Target::kName);
  // Adds the file of `writer`, which it prepares if that was not done
  // (errors as FileWriter::prepare's), and takes over: the writer is
  // finished afterwards.
  void add(FileWriter& writer);
  // Gives every file added its name, all or none, as said above; the group
  // is empty afterwards, whether it succeeded or not. Failures throw
  // std::system_error.
  void commit();
  bool empty() const { return files_.empty(); }

  // What a read of `path` will give once the group has committed, when
  // `path` leads to the name of one of its files (a link at its last name
  // followed as a read follows it, the folders above it as they are now):
  // for a caller that must read such a path before the commit. Nothing when
  // it leads elsewhere. Throws std::system_error when the prepared file
  // cannot be read.
  std::optional<std::string> bytes_at(const std::filesystem::path& path) const;

 private:
  // One file of the group. Until it is placed its bytes lie under `hidden`;
  // once it has its name, `kept` holds the file it replaced ("" for none).
  struct File {
    std::filesystem::path target;
    std::string hidden;
    std::string kept;
    bool placed = false;
  };

  // Gives `file` its name, keeping the file it replaces by the first way
  // that can be taken; `swaps` is cleared once the file system says it swaps
  // no files. On failure the target is as it was and the error names it.
  static void place(File& file, bool& swaps);
  // Removes the kept files, side by side; one that cannot be removed is
  // said in a warning.
  static void let_go(std::vector<File>& files);
  // Undoes place(): 0, or the errno of a failure.
  static int put_back(File& file) noexcept;
  // Removes the hidden files of `files` that have no name yet.
  static void drop(std::vector<File>& files) noexcept;

  std::vector<File> files_;
};

namespace detail {

// The ways a commit keeps the file it replaces, in the order it tries them.
enum class Keeping { kSwap, kLink, kCopy, kMoveAside };

// A seam for tests of FileGroup::commit. Not for use outside tests; the
// defaults are those of every run.
struct CommitSeam {
  // The steps of a commit that may be refused.
  enum class Step {
    kSwap,        // the new file swapped with the one at the target
    kLink,        // the file at the target linked to a hidden name
    kCopy,        // the file at the target copied to a hidden name
    kMoveAside,   // the file at the target renamed to a hidden name
    kRename,      // the new file renamed to the target
    kRemoveKept,  // a kept file removed, once every file has its name
  };
  // Called with the target before each step of the renames that may be
  // refused (not the putting back, nor the removal of a kept file): an errno
  // to refuse that step with, as the system would, or 0 to take it. Nothing
  // when empty.
  std::function<int(const std::filesystem::path& target)> before_step;
  // The same, told which step comes, and called before before_step; also
  // called before each kept file is removed (kRemoveKept, with the kept
  // file's hidden name). Always on the thread that commits.
  std::function<int(Step step, const std::filesystem::path& path)> before_each_step;
  // The way a replaced file is kept first, as where the file system offers
  // none before it (kLink: it swaps no files; kCopy: nor links them;
  // kMoveAside: nor may the file be copied).
  std::optional<Keeping> first_way;
};
CommitSeam& commit_seam();

}  // namespace detail

}  // namespace core
