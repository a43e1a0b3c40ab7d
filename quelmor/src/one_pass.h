// Internal to the library: what one shared read of events/ keeps per event,
// one family's run over it in pieces, and how a family's run ended. Used by
// one_pass.cc and run_all.cc.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "quelmor/family_metrics.h"
#include "quelmor/quelmor.h"
#include "signal_file.h"
#include "workdir/events.h"

namespace quelmor {

inline constexpr std::size_t kNoFamily = std::numeric_limits<std::size_t>::max();

// One metric value as the metric map held it, without the map: numbers in
// place, null, absent, or (rarely) any other stored value (a boolean, a text,
// ...), kept in the event's `others` so that judging it fails as it would in
// the map.
struct Cell {
  enum class Kind : std::uint8_t { Absent, Null, Int, UInt, Float, Other };
  Kind kind = Kind::Absent;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    std::size_t other;
  };
  Cell() : i(0) {}
};

// A stored metric value that is not a number, with where it came from
// (event_context), which judging it names in its error.
struct OtherValue {
  core::json value;
  std::string context;
};

// What one event file leaves for the runs of the families it belongs to. An
// event belongs to at most one non-git family (by `source_family`) and,
// independently, to git (by `source_type`). Errors kept here already name the
// event's file.
struct Digest {
  std::exception_ptr load_error;          // unreadable, not JSON or not a map
  std::exception_ptr rule_error;          // refused by the rules every phase applies
  std::size_t family = kNoFamily;         // its non-git family index, when kept
  bool git = false;                       // a git event, when git is kept
  std::string observed_at;                // the order key ("" when absent)...
  std::exception_ptr order_error;         // ...or the loader's error for a key that is not a text
  EventRef event_ref;                     // event_id as stored, "" when absent
  std::array<Cell, kMaxFamilyMetrics> metrics;  // by the row's metric names...
  std::vector<OtherValue> others;
  std::exception_ptr metric_error;        // ...or the error computing them
  GitCommit commit;                       // the git run's input, or its error
};

// The event files that no family takes, counted per value of the key that
// left them out, by a read for every family (a read for fewer families passes
// over the others' events by design). Threads that read files of one pass add
// to it at once.
struct PassedOver {
  explicit PassedOver(std::string key_name) : key(std::move(key_name)) {}

  // `value` is the event's value of `key`, nullptr when it has none.
  void add(const core::json* value);

  const std::string key;
  std::mutex mu;
  // By the value in its store form ("\"CI\"", "null"), or "no <key>".
  std::map<std::string, std::size_t> counts;
};

// A pass that reads for every family.
inline constexpr unsigned kEveryFamily = (1u << workdir::kFamilyCount) - 1;

class Quelmor::EventPass {
 public:
  unsigned families = 0;
  std::filesystem::path folder;  // events/
  std::vector<workdir::ListedEventFile> files;
  std::vector<Digest> digests;  // one per file, in file-name order
  // In a pass for every family only: events whose source_family is none of
  // the table's, and events of a family picked by source_type ("version_control")
  // whose source_type it does not pick.
  PassedOver unknown_families{"source_family"};
  PassedOver unpicked_types{"source_type"};
  // A file held an integer so wide that a baseline's spread may overflow:
  // judging may then fail, and its error names the event's file.
  std::atomic<bool> keep_listing{false};

  // Once every file has been read, the listing is needed only to name the
  // event of an error that only wide integers cause; on a large work
  // directory it takes megabytes.
  void end_reading() {
    if (!keep_listing) std::vector<workdir::ListedEventFile>().swap(files);
  }
};

// The pieces of a family are emitted side by side and written in order: each
// piece fills its own slots of `signals` and formats its own text, and the
// worker that completes the piece the file waits for writes it and every
// completed piece after it. A family's text is so never held whole, and each
// piece's text is handed back as soon as it is in the file.
struct Quelmor::FamilyRun {
  std::size_t index = 0;
  const EventPass* pass = nullptr;      // the read it runs over
  std::exception_ptr error;             // the load or order error that ends the run first
  std::vector<const Digest*> events;    // the family's events in run order
  std::size_t piece_events = 0;
  std::size_t pieces = 0;
  std::vector<Signal> signals;          // one slot per stored value
  struct Piece {
    std::size_t first_slot = 0;         // its slots in `signals`...
    std::size_t count = 0;              // ...and how many it filled
    std::string text;                   // its elements, until written
    std::exception_ptr error;           // the first error in the piece
    bool emitted = false;               // under Output::mu
  };
  std::vector<Piece> done;
  // The signal file as the pieces reach it.
  struct Output {
    explicit Output(std::filesystem::path path) : file(std::move(path)) {}
    std::mutex mu;
    std::size_t next = 0;               // the piece the file waits for (under mu)
    bool writing = false;               // a worker is writing pieces (under mu)
    // Only the writing worker touches these.
    SignalFileWriter file;
    bool stopped = false;               // a piece or the file failed: nothing more is written
    std::exception_ptr error;           // the file's own failure
  };
  std::unique_ptr<Output> output;

  // Marks `piece` emitted and, unless another worker is writing already,
  // writes the emitted pieces the file waits for, in order. True for the one
  // call that has passed the family's last piece, after which the family may
  // end.
  bool hand_over(std::size_t piece);
};

struct Quelmor::FamilyDone {
  std::size_t index = 0;
  std::vector<Signal> signals;
  // Its signal file, finished under a hidden name (SignalFileWriter::prepare)
  // to take its name once every family has made its own; none when the
  // family has no events, or failed.
  std::optional<SignalFileWriter> file;
  std::exception_ptr error;
};

}  // namespace quelmor
