// Reading the signal files of phase2/ as values rather than JSON trees, for a
// reader that holds every signal of a run at once (phase 3 explains hundreds
// of thousands). A signal shaped exactly as phase 2 writes it is decoded
// straight from its text; any other shape is parsed and kept as its record,
// so a caller can give the same bytes for either. The files are taken by the
// rules of workdir/signal_files.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_read.h"
#include "core/json.h"
#include "core/json_list.h"
#include "core/number.h"
#include "core/parallel.h"
#include "workdir/record_lists.h"

namespace workdir {

// One Phase 2 signal. A plain value; move it where it is kept.
struct SignalValues {
  // Texts of phase 2's small vocabulary, interned (core::intern_text): they
  // live as long as the process.
  std::string_view engine_id, source_type, metric, unit, status;
  core::Number window_size, mean, stddev, median, mad, observed, measure, sample_count;
  bool degenerate = false;
  bool has_event_ref = false;
  std::string event_ref;
  // A signal of another shape (a hand-edited file): the signal as read under
  // kSignalValueKeys, and none of the values above.
  std::shared_ptr<const core::json> record;
};

// The keys of a signal that the values hold (of `window` only `size`); a
// reader checks the other keys but never builds them.
extern const core::JsonFilter kSignalValueKeys;

// What a read of a signal shaped as phase 2 writes it builds under a filter
// of `engine_id`, `metric`, `deviation` (`measure`, `unit`, `degenerate`) and
// `event_ref`, with `baseline` (`mean`, `stddev`, `median`, `mad`) and
// `observed` as well when `with_baseline`: the keys in phase 2's order, for a
// reader that takes such a signal from its values (shaped_signal_visit).
core::json signal_json(const SignalValues& values, bool with_baseline);

// Turns signals into values. It keeps the texts it has interned: one per
// thread.
class SignalValueReader {
 public:
  // The values of one signal's text when it is plainly shaped as phase 2
  // writes it: a map with the signal's keys, the nested maps with exactly
  // their keys in their order, texts that strict JSON readers take
  // (core::strict_text), numbers that are 64-bit integers or finite (or NaN
  // and the infinities written as such). False for anything else, and for
  // anything the JSON reader would refuse: the caller then parses the text,
  // which keeps the reader's rules.
  bool decode(std::string_view text, SignalValues& out);

  // The values of a parsed signal (a map read under kSignalValueKeys) when it
  // has the shape phase 2 writes, its texts among them as decode() takes
  // them, else the signal kept whole as `record`, for the signal rules to
  // check.
  SignalValues from_record(core::json&& signal);

 private:
  // `text` interned into `out`; false, with nothing interned, for a text that
  // strict JSON readers refuse.
  bool intern(std::string_view text, std::string_view& out);
  std::vector<std::string_view> texts_;  // interned texts seen by this reader
};

// The whole parse of a signal file's text, the form that reports every error
// as the reader finds it: each signal's values to each(values, index) in file
// order, `index` its element's place in the file (from 0).
// A value that is no list is a core::TypeError (check_list_value); an
// element that is no map is a core::TypeError naming it (element_name),
// raised once the whole text has parsed.
void parse_signal_values(std::string_view text, const std::filesystem::path& file,
                         const std::function<void(SignalValues&&, std::size_t)>& each);

// The signals of `text`, the text of the signal file `file`, in file order,
// in blocks, each made by make(SignalValues&&, index) into an `Out`, `index`
// the element's place in the file (from 0). The blocks are
// read on up to `workers` threads at once, so `make` must be safe to call
// so; a block that meets anything odd leaves the text to
// parse_signal_values, which reports it. Throws what parse_signal_values
// throws. No value keeps a view of `text`.
template <typename Out, typename Make>
std::vector<std::vector<Out>> read_signal_values(std::string_view text, const std::filesystem::path& file,
                                                 unsigned workers, Make make) {
  const std::vector<std::string_view> elements = core::split_list(text);
  std::vector<std::vector<Out>> blocks;
  if (!elements.empty()) {
    // Pieces of about the same size parse on all workers.
    constexpr std::size_t kPieceBytes = 256 * 1024;
    const std::vector<std::size_t> firsts = core::piece_starts(elements, kPieceBytes);
    const std::string source = file.string();
    blocks.resize(firsts.size() - 1);
    std::atomic<bool> odd{false};
    core::for_each_index(blocks.size(), workers, [&](std::size_t p) {
      SignalValueReader reader;
      SignalValues values;
      std::vector<Out>& block = blocks[p];
      block.reserve(firsts[p + 1] - firsts[p]);
      try {
        for (std::size_t k = firsts[p]; k < firsts[p + 1] && !odd.load(std::memory_order_relaxed); ++k) {
          if (!reader.decode(elements[k], values)) {
            core::json element = core::parse_json(elements[k], source, &kSignalValueKeys);
            if (!element.is_object()) {
              odd = true;
              break;
            }
            values = reader.from_record(std::move(element));
          }
          block.push_back(make(std::move(values), k));
        }
      } catch (...) {
        odd = true;
      }
    });
    if (!odd) return blocks;
    blocks.clear();
  }
  std::vector<Out>& whole = blocks.emplace_back();
  // About the signals the file can hold, from the bytes one takes at least.
  whole.reserve(text.size() / 400);
  parse_signal_values(text, file, [&](SignalValues&& values, std::size_t index) {
    whole.push_back(make(std::move(values), index));
  });
  return blocks;
}

// The same for the file at `file`, read whole first. Throws
// std::system_error when the file cannot be read.
template <typename Out, typename Make>
std::vector<std::vector<Out>> read_signal_values(const std::filesystem::path& file,
                                                 unsigned workers, Make make) {
  return read_signal_values<Out>(core::read_file(file), file, workers, make);
}

}  // namespace workdir
