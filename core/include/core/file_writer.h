// The writer of one file, which gives the file its name only once it is whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// Writes one file whole, in as many pieces as the caller likes, and gives it
// its name only at commit(): until then the target (if any) is untouched, and a
// writer destroyed without commit, or a process that dies, leaves nothing
// behind. The bytes go to an unnamed file in the target's folder (O_TMPFILE)
// where the file system has one, else to a hidden temporary file named
// ".<target>.tmp.<pid>.<random>"; commit() gives the file a unique hidden name
// and renames it over the target, so a link planted at the target is replaced,
// not followed. The first writer of a process in a folder removes the hidden
// temporary files of that pattern there whose process is gone
// (remove_stale_temporaries). The file gets mode 0666 under the umask. Files
// that belong together take their names together through core::FileGroup,
// which takes prepared writers. One thread per writer; failures throw
// std::system_error naming the target.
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

  // For core::FileGroup alone, which commits the file in place of the
  // writer: prepare()s it and hands over the hidden name it lies under. The
  // caller owns that file from then on (it renames it over path() or
  // removes it); the writer is finished.
  std::string release_prepared();

  // Test hook: when false, writers opened afterwards use a named temporary
  // file even where the file system offers unnamed ones. Process-wide.
  static void use_unnamed_files(bool use);

 private:
  void discard() noexcept;

  std::filesystem::path path_;
  std::string dir_;        // the target's folder
  std::string tmp_name_;   // the named temporary file in dir_, or "" for an unnamed one
  int fd_ = -1;
  bool prepared_ = false;  // closed under tmp_name_, waiting for the rename
};

// Replaces `path` with `bytes` as one step, through a FileWriter: on failure
// std::system_error is thrown and the previous file stays whole.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       FileWriter::Target target = FileWriter::Target::kName);

}  // namespace core
