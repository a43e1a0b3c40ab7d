// The phase-4 engine Sondrel: turns the deviating signals of a work directory
// into fingerprints, recognises known ones in the knowledge base
// (phase4/knowledge.db), stores and counts candidate patterns, promotes the
// ones that recur into Knowledge Artifacts, expires stale ones and writes
// phase4/phase4_summary.json. The driver constructs it, runs it and closes
// it; the other public members are the steps of a run, which the run calls
// (two excepted, said where they stand) and tests and tools may call alone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/number.h"
#include "workdir/families.h"
#include "workdir/record_lists.h"

namespace ormatel {
class SQLiteOrmatel;
}
namespace tavren {
class LlmClient;
class ValidationGate;
}  // namespace tavren

namespace sondrel {

// The phase-4 parameters, ten entries in this order: min_support 5,
// min_correlation 0.4, min_lift 2.0, min_effect_size 0.35,
// promotion_threshold 10, decay_window 90 (days), semantic_multiplier 3,
// direction_threshold 1.5, confidence_full_at 30, temporal_window_hours 24
// (integers and reals as written).
extern const core::json DEFAULT_PARAMS;

// Phase 4's rows of the one table of signal files: every family but coverage
// and error_tracking, in the table's order.
inline constexpr auto SIGNAL_FILES = workdir::signal_files<8>({"coverage", "error_tracking"});

// Event reference -> the Phase 3 explanation last written for it.
using ExplanationsByRef = std::unordered_map<core::json, core::json>;

// Event reference (an event's `event_id` as stored) -> the commit of that
// event (the commit index) or its event-time text (the temporal index).
using EventIndex = std::unordered_map<core::json, core::json>;

// Event reference -> the signals that carry it, in the order of first
// occurrence; each list views the signals of the list it was made from.
using SignalsByEvent = std::vector<std::pair<core::json, std::vector<const core::json*>>>;

// What discovery keeps of one signal at one commit or time bucket. Views the
// signal's event_ref, so it lives no longer than the signal list.
struct AlignedEntry {
  const core::json* event_ref;
  std::string_view direction;  // classify_direction of the signal
  core::Number deviation;      // the signal's deviation.measure
};

// A failure after a run has committed to the knowledge base: the run counts
// (the knowledge base holds every pattern and count of it), and only a step
// after the commit failed, such as giving the summary file its name. Running
// phase 4 again to retry would count the run's patterns twice.
class RunCountedError : public core::Error {
 public:
  // "<failure> (after the run was committed: <knowledge_base> holds it, so
  // running phase 4 again would count it twice)".
  RunCountedError(const std::string& failure, const std::filesystem::path& knowledge_base);
};

// How an engine makes its language-model client from a model id: one maker
// per service, an empty one meaning that client is absent. A maker throws
// when the client cannot work (no key, a refused URL). Tests put their own.
struct LlmClients {
  using Maker = std::function<std::unique_ptr<tavren::LlmClient>(const std::string& model)>;
  Maker anthropic;
  Maker openrouter;

  // tavren::AnthropicClient and tavren::OpenRouterClient.
  static LlmClients Default();
};

// One engine per work directory. It owns its store connection, opened at
// first need, until close(); the connection belongs to the constructing thread,
// so construct, run and close on one thread. Not copyable.
class Sondrel {
 public:
  // The most time one run spends asking for descriptions: the next request
  // is not sent once it is up, and one under way then ends.
  static constexpr std::chrono::minutes kDescriptionTime{5};

  // Creates <tvn_dir>/phase4 (with missing parents) and refuses what no
  // open of the knowledge base may take (SQLiteOrmatel::check_openable: a
  // FIFO, a folder, a link that leads nowhere, ...), opening nothing: the
  // store is opened by the first step that needs it, run() once it has read
  // and checked its inputs (so that a run refused on them writes nothing to
  // the knowledge base, nor makes one), or kb().
  // `params` (null or a map) is merged over DEFAULT_PARAMS: a
  // known key keeps its place with the caller's value, a new key is appended,
  // nothing is checked. Loads the environment file (once per process), then
  // reads PHASE4B_ENABLED (falling back to PHASE31_ENABLED, then "false"; on
  // when it lowercases to "true", and a warning when it lowercases to neither
  // "true" nor "false" and is not empty) and PHASE4B_MODEL (default
  // "anthropic/claude-sonnet-4.5") once, here. Throws core::TypeError for
  // `params` of another kind before anything is made,
  // std::filesystem::filesystem_error or core::DatabaseError when the folder
  // or the store cannot be made, and std::system_error when the environment
  // file is there and cannot be read (tavren::load_env_file).
  explicit Sondrel(std::filesystem::path tvn_dir, const core::json& params = nullptr,
                   LlmClients clients = LlmClients::Default());
  ~Sondrel();

  Sondrel(const Sondrel&) = delete;
  Sondrel& operator=(const Sondrel&) = delete;

  // ---- What the driver runs.

  // The phase-4 run: loads the signals and explanations, fingerprints the
  // deviating signals, recognises the batch (a local Knowledge Artifact, else
  // a live local Pattern Object, which is counted and maybe promoted) or else
  // runs discovery, then expires stale patterns, counts the local Knowledge
  // Artifacts and writes the twelve-key summary to phase4_summary.json, which
  // it returns. With no signal at all it returns {"status": "no_signals",
  // "patterns_discovered": 0, "patterns_recognized": 0} and touches neither
  // the store nor any file. A run with signals reads every event file as
  // phase 5 does, also when it recognises its batch and needs no index, and
  // refuses the files phase 5 refuses (_build_commit_index), after its signal
  // files and explanations.json and before it looks at the knowledge base.
  // Until every input has been read and checked the knowledge base is only
  // read, read-only. All the store writes of a run
  // are one transaction, taken after the language model has been asked;
  // every row that phase 5 reads (ormatel::read_advisory_rows) is read in it
  // before it commits, and the summary is written and its place checked. A
  // knowledge base that is not there yet is made aside and takes its name
  // only once the run has committed to it. Any error before the commit ends
  // the run and leaves the store and the summary file as they were (where
  // there was no knowledge base, there is none, nor anything beside it); a
  // failure after it (the summary file's rename) is a RunCountedError.
  core::json run();

  // Closes the store. No operation that uses the store may follow. An engine
  // that never opened its store makes none here.
  void close();

  const std::filesystem::path& tvn_dir() const { return tvn_dir_; }
  const std::filesystem::path& phase2_path() const { return phase2_path_; }
  const std::filesystem::path& phase3_path() const { return phase3_path_; }
  const std::filesystem::path& output_path() const { return output_path_; }
  const core::json& params() const { return params_; }
  // The store, opened (and made when missing) on first need. Throws as the
  // store's constructor, and core::DatabaseError after close().
  ormatel::SQLiteOrmatel& kb();
  const tavren::ValidationGate& gate() const { return *gate_; }
  bool _llm_enabled() const { return llm_enabled_; }
  const std::string& _llm_model() const { return llm_model_; }

  // ---- The steps of a run, public so that tools and tests can use them
  // alone.

  // The language-model client, made on first need and kept: none while the
  // feature is off; else an Anthropic client when ANTHROPIC_API_KEY is set
  // and not empty, else (also when that construction fails) an OpenRouter
  // client. Says once on standard error which service and host the engine
  // asks, or why it asks none. A failed OpenRouter construction switches the
  // feature off for the engine's life; with no client made the feature stays
  // on and the next run tries again. The engine owns the client.
  tavren::LlmClient* _get_llm();

  // The signals of phase 4's signal files in SIGNAL_FILES order, each file's
  // in stored order; missing files are skipped. No run calls it: the run
  // reads them by the same road and keeps beside them where each lies, for
  // its errors (_load_placed_signals). Only the keys phase 4 reads are built
  // (engine_id, metric, deviation.measure/unit/degenerate, event_ref).
  // Throws std::system_error or core::ParseError for a file that cannot be
  // read or parsed, core::TypeError for one that holds no list (an empty
  // text included), for an element that is no map, and for a signal that
  // the signal rules refuse (workdir::check_signal), naming its file and
  // element. The files of the two families phase 4 does not learn from are
  // read and checked so as well, though none of their signals is kept.
  core::json _load_all_signals() const;

  // phase3/explanations.json by signal_ref, the last explanation of each
  // reference winning; explanations whose signal_ref is missing or empty are
  // left out; only the keys that every phase checks are built
  // (workdir::explanation_rule_keys). A missing file gives an empty map.
  // Throws as _load_all_signals, and core::TypeError when the file holds no
  // list, an element that is not a map, or a key that phase 5 refuses as well
  // (workdir::check_explanation).
  ExplanationsByRef _load_explanations() const;

  // {"match": "knowledge", "artifact": ...} for a local Knowledge Artifact
  // with this fingerprint, else {"match": "pattern", "artifact": ...} for a
  // live local Pattern Object, else {"match": null}. Reads only.
  core::json _lookup_fingerprint(const std::string& fingerprint);

  // Whether a Pattern Object (as the store gives it) is to be promoted: never
  // when "confirmed"; never when a Knowledge Artifact of its scope has its
  // fingerprint or its sorted sources and metrics; otherwise when its
  // occurrence_count reaches promotion_threshold (times semantic_multiplier
  // for "speculative"). A null count never qualifies. Throws core::TypeError
  // when `pattern` is not a map, core::KeyError for a missing required key.
  bool _check_promotion(const core::json& pattern);

  // Stores the Knowledge Artifact built from `pattern`, marks the pattern
  // "confirmed"/"sufficient" and returns the new knowledge_id. A null
  // description_statistical is stored as "".
  std::string _promote_pattern(const core::json& pattern);

  // Expires every pattern not seen within decay_window days, except
  // confirmed ones; returns their ids, oldest last_seen first.
  std::vector<std::string> _run_decay();

  // A plain-English description of a new pattern by the language model, from
  // its description_statistical and the explanations of its first five
  // signal_refs, folded into one line; nullopt when there is no client or no
  // explanation, the service fails, or the reply is refused (unsafe text,
  // forbidden words, more than four sentences). Any failure of the request
  // counts as a failure of the service, and so does the end of a run's time
  // for descriptions: the rest of the run asks no more, which one line on
  // standard error says. A refused reply is counted for the run's closing
  // line. Throws core::TypeError when `pattern` is not a map or holds keys of
  // the wrong kind.
  std::optional<std::string> _interpret_pattern(const core::json& pattern,
                                                const ExplanationsByRef& explanations_by_ref);

  // Pairs of metrics of two families that deviate together, as candidate
  // patterns (19-key records, not stored): first those aligned on shared
  // commits, then those aligned on shared time windows of
  // temporal_window_hours that the commit pass did not accept. A pair is
  // accepted by its correlation weighted for the number of observations, or
  // else by the lift of its joint deviations over chance. Degenerate signals
  // and those whose measure is null, NaN or infinite take no part. Throws
  // core::KeyError or core::TypeError for a signal without a text engine_id
  // or metric or with values of the wrong kind, and what the indexes throw;
  // the errors name a signal by its file and element when `places` tells
  // where the list was read from, else by its index.
  std::vector<core::json> _discover_cooccurrences(const core::json& signals,
                                                  const workdir::RecordPlaces* places = nullptr);

  // Git metrics that shift on the commits where another family has a usable
  // signal, by Cohen's d against the git commits where it has none, as
  // candidate patterns with effect_size in place of lift. Throws as
  // _discover_cooccurrences.
  std::vector<core::json> _discover_presence_patterns(const core::json& signals,
                                                      const workdir::RecordPlaces* places = nullptr);

  // The commit index and the temporal index over the event files of
  // tvn_dir/events, built on first use and then held, never refreshed, for
  // the engine's life (a reference to the held map). One read of the folder,
  // in file-name order on several threads, builds both; the other index is
  // held too when both builds succeed. A run makes that read itself, after
  // its signal files and beside its check of explanations.json, and the
  // first build of the run takes it.
  // Every event file is read as phase 5 reads it, and one that phase 5 would
  // refuse fails both builds, so that phase 4 never counts a run that phase
  // 5 then refuses to report: one that cannot be read or is not a regular
  // file (std::system_error, core::NotRegularFileError), that is no JSON or
  // no UTF-8 (core::ParseError, core::EncodingError), that holds no map, or
  // whose event breaks the rules every phase applies to every event
  // (workdir::check_event: an event_id that is no text, a trigger that is no
  // map, an event time of the wrong kind, ...), each error naming the file;
  // a failed build holds nothing.
  const EventIndex& _build_commit_index();
  const EventIndex& _build_temporal_index();

  // One read of tvn_dir/events: the indexes missing when it was made, or the
  // first error (in file-name order) of a file that fails the read.
  struct EventScan {
    std::optional<EventIndex> commits, times;
    std::exception_ptr error;
  };

  // The signals of `signals` (a list of maps) by their non-empty event_ref.
  // Throws core::TypeError for a non-list or an element that is not a map.
  // No run calls it: discovery aligns signals by commit and by time bucket
  // through the indexes above.
  SignalsByEvent _group_signals_by_event(const core::json& signals) const;

  // The population Pearson correlation of two aligned series (exact means
  // and spreads, then the plain left-to-right covariance sum over the
  // shorter length); 0.0 for fewer than two values or a constant series
  // (logged at debug). Throws core::Error when `ys` is empty and n >= 2.
  static double _pearson(std::span<const core::Number> xs, std::span<const core::Number> ys);

  // "increased" or "decreased" when more entries' deviations lie beyond
  // `threshold` on that side than on the other, else "unchanged".
  static std::string_view _predominant_direction(std::span<const AlignedEntry> entries, double threshold);

  // The real time of a Phase 1 event: the work directory's event-time rule
  // (workdir::event_time), which phase 5 calls itself. Throws
  // core::TypeError for an event that is no map, and what the table of event
  // keys throws for one it refuses (workdir::check_record: "payload.timing is
  // null, not a map", "observed_at must be a text, not null"). Thread-safe.
  static core::json _extract_event_timestamp(const core::json& ev);

  // The number of the `window_hours`-hour window, counted from 1970-01-01
  // 00:00 UTC, that holds the ISO-8601 time `iso_ts` as core::read_iso_time
  // reads it (YYYY-MM-DD, optionally THH:MM[:SS[.fraction]], then optionally
  // "Z" for +00:00, +HH:MM or -HH:MM; a time without either is local time of
  // the TZ setting, else of the machine) from the year 0001. nullopt when the
  // text does not parse or a field is out of range. Throws core::Error for a
  // window of 0. Thread-safe.
  static std::optional<std::int64_t> _time_bucket(std::string_view iso_ts, std::int64_t window_hours);

 private:
  // Counts one more sighting of a stored pattern at `now` (linking
  // `signal_refs`), re-reads it and promotes it when it now qualifies.
  // Returns the promoted pattern's id and the new knowledge_id.
  std::optional<std::pair<core::json, std::string>> _count_sighting(const std::string& pattern_id,
                                                                    const core::json& signal_refs,
                                                                    const std::string& now, core::json& result);
  // The description of the candidate at an index of the list being
  // settled, asked for once it is stored as a new pattern.
  using Describer = std::function<std::optional<std::string>(std::size_t index)>;

  // The candidates of both discovery operations, co-occurrence first.
  std::vector<core::json> _discover(const core::json& signals, const workdir::RecordPlaces* places);
  // The discovery road: settles each candidate, counting it on a known
  // pattern or storing it as a new one.
  void _settle_candidates(std::vector<core::json>& candidates, const std::string& now, core::json& result,
                          const Describer& describe);
  // The language-model descriptions of the candidates that the run will
  // store as new patterns, by index, asked while the store is not locked and
  // within the run's time for descriptions. Says in one line at its end how
  // many replies the checks refused, when any was.
  std::map<std::size_t, std::optional<std::string>> _describe_new_candidates(
      const std::vector<core::json>& candidates, const std::string& now, const core::json& result,
      const ExplanationsByRef& explanations_by_ref);
  // The descriptions of candidates[index] for each of `indexes`, in order,
  // within kDescriptionTime from now; says at the end how many replies the
  // checks refused, when any was.
  std::map<std::size_t, std::optional<std::string>> _ask_descriptions(const std::vector<core::json>& candidates,
                                                                      const std::vector<std::size_t>& indexes,
                                                                      const ExplanationsByRef& explanations_by_ref);
  // Every store write of a run, inside the transaction the caller holds:
  // recognition or discovery (`candidates` made here when the caller has
  // none), decay, the count of local Knowledge Artifacts.
  void _write_run(const core::json& signals, const workdir::RecordPlaces& places,
                  const core::json& batch_fingerprint, const std::string& now,
                  std::optional<std::vector<core::json>>& candidates, const Describer& describe,
                  core::json& result);
  // Checks explanations.json as _load_explanations would, without building
  // the map, for runs that will never read it.
  void _check_explanations() const;
  // Whether any of phase 4's signal files exists (a run without one has no
  // signals and reads nothing else).
  bool _any_signal_file() const;
  // _load_all_signals, with where each signal of the list lies (its file and
  // element), for the errors about a signal.
  struct PlacedSignals {
    core::json signals;
    workdir::RecordPlaces places;
  };
  PlacedSignals _load_placed_signals() const;

  // output_path/knowledge.db.
  std::filesystem::path db_path() const;
  // Whether nothing at all is at db_path() (a link that leads nowhere is
  // something).
  bool nothing_at_db_path() const;

  // Reads every event file, for the indexes not held yet, or (with both
  // held) only to check each. Touches no member but reads tvn_dir_ and
  // whether the indexes are held, so it may run beside the run's other reads.
  EventScan _scan_events() const;
  // The scan the run made, for the first _build_*_index to take, else a
  // scan made now.
  EventScan _take_event_scan(bool commits, bool times);

  std::filesystem::path tvn_dir_;
  std::filesystem::path phase2_path_;
  std::filesystem::path phase3_path_;
  std::filesystem::path output_path_;
  core::json params_;
  std::unique_ptr<ormatel::SQLiteOrmatel> kb_;
  std::unique_ptr<tavren::ValidationGate> gate_;
  LlmClients clients_;
  std::unique_ptr<tavren::LlmClient> llm_;
  bool llm_enabled_ = false;
  // Set by a failure of the service, the end of the run's time for
  // descriptions, or when no client could be made: no more requests until
  // the next run, which clears it.
  bool llm_service_down_ = false;
  std::string llm_model_;
  // While a run asks for descriptions: when its time for them ends, on the
  // steady clock, which SOURCE_DATE_EPOCH does not stop.
  std::optional<core::SteadyTime> describe_deadline_;
  // The replies the checks refused in this run, and why the first was.
  std::size_t refused_replies_ = 0;
  std::string first_refusal_;
  // close() was called; kb() opens nothing after it.
  bool closed_ = false;
  // Absent until built; never replaced once held.
  std::optional<EventIndex> commit_index_;
  std::optional<EventIndex> temporal_index_;
  // The scan the current run made beside its reads of phases 2 and 3, until
  // an index build takes it or the run ends.
  std::optional<EventScan> scanned_ahead_;
};

}  // namespace sondrel
