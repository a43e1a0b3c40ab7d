// Whole-file reads, and the check that a path to be read leads to a regular
// file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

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

}  // namespace core
