// Internal to the library: one signal file written as it is made, in pieces.
// Used by emitter.cc (a family's signals whole) and one_pass.cc (the pieces of
// a family emitted side by side, written in order as they complete).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/files.h"
#include "quelmor/quelmor.h"

namespace quelmor {

// Writes the bytes signals_text gives for the signals appended, in order,
// without ever holding the whole text: a signal file of all events runs to
// megabytes, and text gathered whole only to be written is memory touched
// once by the program and once more by the kernel. The file is replaced at
// commit() as core::FileWriter replaces it; until then nothing is opened, so a
// run that fails before its first signal leaves no trace, and a writer
// destroyed without commit() leaves the previous file as it was. One thread at
// a time; failures throw core::FileWriter's errors, naming the file.
class SignalFileWriter {
 public:
  explicit SignalFileWriter(std::filesystem::path path) : path_(std::move(path)) {}

  // Formats `signals` through a buffer of some 64 KiB that is written out
  // whenever it fills.
  void append(std::span<const Signal> signals);
  // Appends elements already formatted by append_signals_text with `more`
  // set: whole signals, each followed by ",\n".
  void append_elements(std::string_view text);
  // Ends the list ("[]" when nothing was appended) and replaces the file.
  void commit();

 private:
  core::FileWriter& file();

  std::filesystem::path path_;
  std::optional<core::FileWriter> file_;
  bool any_ = false;   // an element has been written
  std::string buffer_;  // append's formatting, reused from chunk to chunk
};

}  // namespace quelmor
