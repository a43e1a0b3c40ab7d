// Internal to the library: one signal file written as it is made, in pieces.
// Used by emitter.cc (a family's signals whole) and one_pass.cc (the pieces of
// a family emitted side by side, written in order as they complete).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_group.h"
#include "core/file_writer.h"
#include "quelmor/quelmor.h"

namespace quelmor {

// Writes the bytes signals_text gives for the signals appended, in order,
// without ever holding the whole text: a signal file of all events runs to
// megabytes, and text gathered whole only to be written is memory touched
// once by the program and once more by the kernel. The file takes its name
// only at commit(), as core::FileWriter replaces it; until then nothing is
// opened, so a run that fails before its first signal leaves no trace, and a
// writer destroyed without commit() leaves the previous file as it was and
// nothing beside it. A run of several families prepare()s each family's file
// as it ends and commits them all once every family has made its own, as one
// core::FileGroup (add_to), so that a run that fails changes none of them.
// One thread at a time (a prepared writer may be handed to another); failures
// throw core::FileWriter's errors, naming the file.
class SignalFileWriter {
 public:
  explicit SignalFileWriter(std::filesystem::path path) : path_(std::move(path)) {}

  // Formats `signals` through a buffer of some 64 KiB that is written out
  // whenever it fills.
  void append(std::span<const Signal> signals);
  // Appends elements already formatted by append_signals_text with `more`
  // set: whole signals, each followed by ",\n".
  void append_elements(std::string_view text);
  // Ends the list ("[]" when nothing was appended) and finishes the file
  // under a hidden name beside its place (core::FileWriter::prepare): every
  // failure of writing it has happened by then, and its place is untouched.
  // Hands back the buffer. Nothing may be appended afterwards.
  void prepare();
  // Replaces the file at its place with what was appended (prepare()s first
  // when that was not done).
  void commit();
  // Hands the file to `group`, which gives it its name with the group's
  // other files (prepare()s first when that was not done). The writer is
  // finished afterwards.
  void add_to(core::FileGroup& group);

 private:
  core::FileWriter& file();
  // The prepared file, handed over once: the writer is finished.
  std::unique_ptr<core::FileWriter> finished();

  std::filesystem::path path_;
  std::unique_ptr<core::FileWriter> file_;
  bool any_ = false;       // an element has been written
  bool prepared_ = false;
  std::string buffer_;     // append's formatting, reused from chunk to chunk
};

}  // namespace quelmor
