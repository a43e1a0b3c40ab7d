// The phase-2 engine: reads the Phase 1 events of a work directory, compares
// each event's metrics with a rolling baseline of the events before it and
// writes one signal file per family into <tvn_dir>/phase2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/number.h"
#include "core/parallel.h"
#include "quelmor/robust_stats.h"
#include "workdir/families.h"

namespace quelmor {

// ---------------------------------------------------------------------------
// Signals.

// The event reference of a signal: the event's `event_id` as stored (any JSON
// value; the empty text when the event has none). All signals of one event
// share one copy. Immutable, so copies may be used on any thread.
class EventRef {
 public:
  EventRef();  // the empty text
  EventRef(core::json value);  // NOLINT: a stored id converts implicitly
  const core::json& value() const { return *value_; }
  bool operator==(const EventRef& other) const { return value() == other.value(); }

 private:
  std::shared_ptr<const core::json> value_;
};

// The Phase 2 signal: one metric value of one event judged against the
// rolling baseline of the events before it. Holds the record's values without
// a JSON tree (a run of all families may hold hundreds of thousands); the
// texts it views are static or interned (intern_text) and live as long as the
// process. A plain value: copy and share it freely.
struct Signal {
  std::string_view engine_id;    // the signal family
  std::string_view source_type;  // the family's fixed label
  std::string_view metric;
  std::int64_t window_size = 0;  // the engine setting, not the fill
  core::Number mean;             // an integer when every value is and the mean is whole
  double stddev = 0.0;
  core::Number median;           // in the kind the median rule gives
  core::Number mad;
  core::json observed;           // the metric's number as it produced it
  double measure = 0.0;          // 0.0 where the deviation has none
  std::string_view unit;         // "modified_zscore", "iqr_normalized" or "degenerate"
  bool degenerate = false;
  std::int64_t sample_count = 0;
  std::string_view status;       // "sufficient" or "accumulating"
  EventRef event_ref;

  // The nine-key record, keys and nested maps in the record's order.
  core::json to_json() const;
};

// A copy of `text` that lives until the process ends; equal texts share one
// copy. Thread-safe.
std::string_view intern_text(std::string_view text);

// The number a metric value holds. Throws core::TypeError "<role> of <metric>
// must be a number, not <kind>" for anything else, a boolean included (the
// arithmetic of derived metrics counts booleans; a value judged or kept in a
// baseline does not).
core::Number metric_number(const core::json& value, std::string_view role, std::string_view metric);

// Builds one Phase 2 signal: judges `observed` against `history` (the
// metric's non-null values in the window, oldest first, non-empty) with
// core::exact_mean / exact_pstdev and compute_robust_deviation. `observed`
// and `event_ref` are copied as stored; the three texts are viewed, so they
// must be static or interned. Throws core::TypeError when `observed` is not a
// number, core::Error on an empty history.
Signal build_signal(std::string_view engine_id, std::string_view source_type, std::string_view metric,
                    std::int64_t window_size, std::span<const core::Number> history, const core::json& observed,
                    std::size_t sample_count, const EventRef& event_ref);

// The same, with the history also held sorted (the same values), which spares
// the sort of the median rule.
Signal build_signal(std::string_view engine_id, std::string_view source_type, std::string_view metric,
                    std::int64_t window_size, std::span<const core::Number> history, const SortedBaseline& sorted,
                    const core::json& observed, std::size_t sample_count, const EventRef& event_ref);

// The signals as a JSON list of their records.
core::json signals_json(std::span<const Signal> signals);

// The signal file text: the same bytes as core::to_indented(signals_json()),
// "[]" when empty, written without building the records.
std::string signals_text(std::span<const Signal> signals);
// At least the bytes the file text takes for one signal of these texts and
// event reference, whatever its numbers.
std::size_t signal_text_bound(std::string_view engine_id, std::string_view source_type, std::string_view metric,
                              const core::json& event_ref);
// Appends the elements of that text: each signal indented as a list element
// with its separator (",\n" after it when `more` follows, else "\n").
void append_signals_text(std::string& out, std::span<const Signal> signals, bool more);

// ---------------------------------------------------------------------------
// Git family inputs.

// The largest number of distinct paths whose co-change pairs a commit forms.
inline constexpr std::size_t MAX_PAIR_FILES = 30;

// What the git run needs of one commit event.
struct GitCommit {
  std::vector<std::string> paths;        // distinct, ascending by code point
  std::optional<core::json> event_id;    // empty when the event has no key
  // What reducing the event raised (a missing payload, a path that is not a
  // text): raised when the run reaches this commit, so a run fails with the
  // first error in commit order, as a commit-by-commit loop would.
  std::exception_ptr error;
  // Without event_id: what to raise if the commit is judged, naming its file
  // (a plain core::KeyError when empty).
  std::exception_ptr no_event_id;
};

// Quelmor::_git_commit_input of an event read from `file`, with what it
// raises kept in `error` and, for an event without event_id, the error of
// judging it in `no_event_id`, both naming the file (event_context).
GitCommit git_commit_of(const std::filesystem::path& file, const core::json& event);

// One earlier commit as `_git_extended_metrics` sees it.
struct GitWindowEntry {
  std::vector<std::string> files;                               // distinct paths
  std::vector<std::pair<std::string, std::string>> pairs;       // co-change pairs
  core::json metrics;                                           // its metric map
};

// ---------------------------------------------------------------------------

// Quelmor holds only its paths and window settings, which never change after
// construction, so any number of threads may call its const and run members at
// once; each call keeps its events, window and signals to itself and writes only
// its own family's file. Not copyable.
//
// The driver runs run_all or run_all_parallel. Both read events/ once for all
// ten families (one_pass.cc), each file parsed once and reduced at once to the
// values its families judge, and judge each family's events over that read,
// in pieces on several threads with run_all_parallel. The other public
// members are the operations the Parts name, for tests and tools: a run of
// one family (the nine take a read of their own by the same road; run_git
// loads its events with _load_events' rule), the steps of the git family that
// every run shares (_git_commit_input, _git_signals, _dispersion,
// _write_signals), and steps that no run calls (_load_events, _emit_signals,
// _git_metrics, _git_extended_metrics, _cochange_pairs): the tests hold the
// runs to the signals those give.
class Quelmor {
 public:
  // Creates <tvn_dir>/phase2 with its missing parents (std::filesystem_error
  // when that fails). Values below range are kept: a negative `window_size`
  // makes every run fail, a `min_baseline` below 1 fails at the first judged
  // metric.
  explicit Quelmor(std::filesystem::path tvn_dir, int window_size = 50, int min_baseline = 5);

  Quelmor(const Quelmor&) = delete;
  Quelmor& operator=(const Quelmor&) = delete;

  const std::filesystem::path& tvn_dir() const { return tvn_dir_; }
  const std::filesystem::path& events_path() const { return events_path_; }
  const std::filesystem::path& output_path() const { return output_path_; }
  int window_size() const { return window_size_; }
  int min_baseline() const { return min_baseline_; }

  // ---- What the driver runs (run_all.cc).

  // The runs of all ten families, in family order on the calling thread
  // (run_all, which ends with the first family that fails), or on a pool of
  // `max_workers` threads named "p2_0" onwards (run_all_parallel). Each
  // family makes <family>_signals.json when it has events (git always),
  // written as it is made under a hidden name; the files take their names
  // together once every family has made its own, so a run in which any
  // family fails (an event refused, a value that cannot be judged, a write
  // that fails) changes no file of phase2/ and leaves nothing beside them.
  // A family without events leaves the file of an earlier run in place,
  // which later phases read as current. So that this is not silent, a run
  // of all ten that succeeds tells those files, and the event files that no
  // family took (their `source_family` is none of the family table's, or
  // commits that git does not pick, per value, with the values it knows):
  // warnings of the logger "tavren.phase2" (core/log.h), on the calling
  // thread; the latter unless an event file failed to load.
  //
  // `after_reading`, when given, is called once on the calling thread when
  // every event file has been read and before any family runs: the memory
  // the reading went through is free then, and the driver hands it back to
  // the system there (an act for the whole process, which the library
  // leaves to it).
  using AfterReadingFn = std::function<void()>;
  std::vector<std::pair<std::string, std::vector<Signal>>> run_all(const AfterReadingFn& after_reading = {});
  // A family whose run fails gets an empty list, and `on_failure` is told of
  // it, on the calling thread, in the order the families are collected: the
  // family and the error's message with its control characters escaped
  // (core::printable), so that a line showing it stays one line. The library
  // writes nothing itself; the driver says it. The other families still run
  // and return their signals, but no file is written then. Refused
  // (core::Error) without a function, as with fewer than one worker, before
  // anything is read.
  using FailureFn = std::function<void(const std::string& family, const std::string& message)>;
  std::vector<std::pair<std::string, std::vector<Signal>>> run_all_parallel(
      int max_workers, const FailureFn& on_failure, const AfterReadingFn& after_reading = {});

  // ---- The runs of one family (family_runs.cc, git_metrics.cc).

  // The git run: the load of _load_events(none, "git"), git_commit_of each
  // event, _git_signals, then _write_signals of the git family's signal file.
  // The file is written even when there are no signals; on any error nothing
  // is written. Errors about an event name its file and event_id.
  std::vector<Signal> run_git();

  // The runs of the nine other families, each on a read of events/ of its
  // own that keeps only its family, writing <family>_signals.json when the
  // family has events.
  std::vector<Signal> run_ci();
  std::vector<Signal> run_testing();
  std::vector<Signal> run_coverage();
  std::vector<Signal> run_dependency();
  std::vector<Signal> run_schema();
  std::vector<Signal> run_deployment();
  std::vector<Signal> run_config();
  std::vector<Signal> run_security();
  std::vector<Signal> run_error_tracking();

  // ---- Steps of the git family that every run shares (git_metrics.cc,
  // emitter.cc).

  // Reduces one git event to what the git run needs. Throws core::KeyError
  // without `payload`, core::TypeError when `payload` is not a map,
  // `payload.files` is not a list, a path is not a text, or `event_id` is
  // there and no text (workdir::event_id).
  static GitCommit _git_commit_input(const core::json& event);

  // The git run's loop over commits already in load order: files_touched,
  // dispersion, change_locality and (for 2 to MAX_PAIR_FILES paths)
  // cochange_novelty_ratio, judged against the window of earlier commits.
  // `sample_count` is the number of window entries. Throws core::KeyError
  // when a judged commit has no event_id.
  std::vector<Signal> _git_signals(const std::vector<GitCommit>& commits) const;

  // Shannon entropy (bits) of the distinct `files` over their first POSIX
  // path components ("/" and "//" for absolute paths, "_root" for none).
  static double _dispersion(std::span<const std::string> files);

  // Writes `signals` to <output_path>/<file_name> in one atomic replace.
  void _write_signals(std::string_view file_name, std::span<const Signal> signals) const;

  // ---- Steps the Parts name that no run calls (emitter.cc, quelmor.cc,
  // git_metrics.cc): the plain record form of the rules above.

  // Every event file of events/, parsed, filtered and stably ordered by
  // `observed_at`. A missing events/ folder gives an empty list; one bad file
  // (unreadable, not JSON, not a map, not a regular file) fails the whole load
  // even when a filter would have skipped it. Errors name the file.
  std::vector<core::json> _load_events(const std::optional<std::string>& source_family = std::nullopt,
                                       const std::optional<std::string>& source_type = std::nullopt) const;

  // The metric map of one event.
  using MetricFn = std::function<core::json(const core::json& event)>;
  // Extra window state of one event: null or a map (anything else is a
  // core::TypeError); nothing reads it. An empty function means none.
  using WindowDataFn = std::function<core::json(const core::json& event, const core::json& metrics)>;

  // Walks `events` in order with a window of the `window_size` latest metric
  // maps and returns one signal per metric value that has at least
  // `min_baseline` earlier values. `metric_fn` must return a map (its values
  // numbers or null). Writes nothing.
  std::vector<Signal> _emit_signals(const std::vector<core::json>& events, std::string_view engine_id,
                                    std::string_view source_type, const MetricFn& metric_fn,
                                    const WindowDataFn& window_data_fn) const;

  // All co-change pairs of the distinct `files`, each (smaller, larger) by code
  // point, in ascending order. No limit on the number of paths.
  static std::vector<std::pair<std::string, std::string>> _cochange_pairs(std::span<const std::string> files);

  // {"files_touched", "dispersion"} of one git event.
  static core::json _git_metrics(const core::json& event);

  // Adds change_locality and cochange_novelty_ratio (1.0 unless the window
  // has entries and the event has pairs) to `metrics` and returns it. Forms
  // pairs for any number of paths, unlike the run.
  static core::json& _git_extended_metrics(const core::json& event, core::json& metrics,
                                           const std::vector<GitWindowEntry>& window);

 private:
  // One read of events/ shared by the runs of several families: each file is
  // parsed once and each event reduced at once to what its families' runs need
  // (order key, event reference and metric values, or git paths), so memory
  // grows with the metric values, not with the event texts (one_pass.cc).
  // Family index i is row i of workdir::SIGNAL_FAMILIES (0 is git).
  class EventPass;
  // One non-git family's run over a finished pass, in pieces that threads may
  // emit at once (one_pass.h).
  struct FamilyRun;
  // A family's run as it ended: its signals or its error (one_pass.h).
  struct FamilyDone;
  static constexpr std::size_t kAllFamilies = workdir::kFamilyCount;

  // Lists events/ for a pass that keeps the families whose bit is set in
  // `families` (bit i for family index i). The caller owns the pass and
  // releases it with _end_pass.
  EventPass* _start_pass(unsigned families) const;
  static void _end_pass(EventPass* pass);
  // Reads and reduces file i of the pass; false when the file has failed,
  // since every run stops there and the files after it need no reading.
  // Threads may read different files of one pass at once.
  static bool _read_event(EventPass& pass, std::size_t i);
  // Reads every file of the pass that a run can reach, on `workers`.
  static void _read_pass(EventPass& pass, const core::Workers& workers);
  // The run of one family over a finished pass, as the family's own run would
  // do it: the pass's load error, its order, its metric and emitter errors in
  // that order, then its signal file, finished but not yet in its place.
  // Threads may run different families of one pass at once.
  FamilyDone _run_family(std::size_t index, const EventPass& pass) const;
  // The same run of a non-git family in steps: the load and the order (an
  // error is kept in the result, not thrown) with the events cut into about
  // `pieces_wanted` pieces, then each piece, on any threads, each written to
  // the file as soon as the pieces before it are (_emit_piece is true for the
  // one piece after which every piece is through), then the end: the first
  // error in event order is thrown, else the file is finished (not yet in
  // its place) and returned with the signals.
  FamilyRun _prepare_family(std::size_t index, const EventPass& pass, std::size_t pieces_wanted) const;
  bool _emit_piece(FamilyRun& run, std::size_t piece) const;
  FamilyDone _finish_family(FamilyRun& run) const;
  // Frees what the pass holds for a family that has run and will not again.
  static void _release_family(EventPass& pass, std::size_t index);
  // The steps of run_all_parallel after the read, each on `pool`: every
  // non-git family prepared in pieces, then git whole and the pieces of the
  // others, families starting in family order; the families come back in the
  // order they completed.
  std::vector<FamilyRun> _prepare_families(const EventPass& pass, const core::Workers& pool) const;
  std::vector<FamilyDone> _run_families(EventPass& pass, std::vector<FamilyRun>& runs,
                                        const core::Workers& pool) const;
  // The result map of completed families, each failure told on the calling
  // thread as run_all_parallel says; when none failed, every family's file
  // takes its name and the files left from an earlier run are told.
  std::vector<std::pair<std::string, std::vector<Signal>>> _collect(std::vector<FamilyDone>& done,
                                                                     const FailureFn& on_failure) const;
  // A single family's run on a pass of its own.
  std::vector<Signal> _run_single(std::size_t index) const;

  std::filesystem::path tvn_dir_;
  std::filesystem::path events_path_;
  std::filesystem::path output_path_;
  int window_size_;
  int min_baseline_;
};

}  // namespace quelmor
