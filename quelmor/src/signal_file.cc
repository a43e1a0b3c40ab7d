#include "signal_file.h"

#include <memory>
#include <stdexcept>
#include <utility>

namespace quelmor {
namespace {

// The text gathered before a write: large enough that the system calls do not
// count, small enough to stay in the processor's cache between the
// formatting and the copy into the file, and to come from the heap (not a
// mapping of its own), so that the next file's buffer reuses its memory.
constexpr std::size_t kChunkBytes = 64 * 1024;
// Room for the signal that passes kChunkBytes: signal_text_bound of ordinary
// texts; a longer one grows the buffer once.
constexpr std::size_t kChunkRoom = kChunkBytes + 4096;

}  // namespace

core::FileWriter& SignalFileWriter::file() {
  if (prepared_) throw std::logic_error("signal file " + path_.string() + " is finished already");
  if (!file_) file_ = std::make_unique<core::FileWriter>(path_);
  return *file_;
}

void SignalFileWriter::append(std::span<const Signal> signals) {
  if (signals.empty()) return;
  buffer_.reserve(kChunkRoom);
  for (std::size_t k = 0; k < signals.size(); ++k) {
    append_signals_text(buffer_, signals.subspan(k, 1), true);
    if (buffer_.size() >= kChunkBytes || k + 1 == signals.size()) {
      append_elements(buffer_);
      buffer_.clear();
    }
  }
}

void SignalFileWriter::append_elements(std::string_view text) {
  if (text.empty()) return;
  // The separator after an element is written only once the next one is
  // known: the last element of the file takes none.
  file().append(any_ ? ",\n" : "[\n");
  file().append(text.substr(0, text.size() - 2));
  any_ = true;
}

void SignalFileWriter::prepare() {
  if (prepared_) return;
  file().append(any_ ? "\n]" : "[]");
  // Its name waits for every family's file; its data need not.
  file_->start_writeback();
  file_->prepare();
  prepared_ = true;
  std::string().swap(buffer_);
}

std::unique_ptr<core::FileWriter> SignalFileWriter::finished() {
  prepare();
  if (!file_) throw std::logic_error("signal file " + path_.string() + " is committed already");
  return std::move(file_);
}

void SignalFileWriter::commit() { finished()->commit(); }

void SignalFileWriter::add_to(core::FileGroup& group) { group.add(*finished()); }

}  // namespace quelmor
