// The phase-5 engine: turns what phases 1 to 4 left in a work directory into an
// advisory (significant signals, change entries with their explanation and
// trigger commit, evidence, matched patterns), leaving out what users have
// accepted. One object serves one work directory; it keeps its paths, its
// threshold and its accepted-deviations component, and every run reads all
// inputs afresh. Not thread-safe: one thread per object.
//
// The driver runs run() and verify(). The other public members are the
// operations the Parts name, for tests and tools. A run reads its inputs its
// own way (loaders.cc: every signal and event held as the few values it
// reads of them, whole only the significant signals and their events) and
// so calls neither the loaders of signals, explanations and events nor
// _filter_significant, _format_change, _enrich_with_latest_deviation and
// _get_commit_list, but the same rules beneath them (facts.h, changes.cc):
// the tests hold both roads to the same advisory. Everything else here a
// run calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_group.h"
#include "core/json.h"
#include "tavren/accepted.h"
#include "veltran/keyed_records.h"
#include "veltran/tables.h"

namespace workdir {
class RecordPlaces;
}  // namespace workdir

namespace veltran {

// The files a phase-5 run writes in its output folder, in the order they take
// their names; a run whose every change is accepted writes the first three.
inline constexpr const char* kRunFiles[] = {"advisory.json", "evidence.json", "summary.txt", "chat.txt",
                                            "investigation_prompt.txt"};

class Veltran {
 public:
  // Creates <tvn_dir>/phase5 with every missing parent (and nothing else);
  // std::filesystem::filesystem_error when that fails.
  explicit Veltran(std::filesystem::path tvn_dir, double significance_threshold = 1.5);

  Veltran(const Veltran&) = delete;
  Veltran& operator=(const Veltran&) = delete;

  const std::filesystem::path& tvn_dir() const { return tvn_dir_; }
  const std::filesystem::path& phase1_path() const { return phase1_path_; }
  const std::filesystem::path& phase2_path() const { return phase2_path_; }
  const std::filesystem::path& phase3_path() const { return phase3_path_; }
  const std::filesystem::path& phase4_path() const { return phase4_path_; }
  const std::filesystem::path& output_path() const { return output_path_; }
  double significance_threshold() const { return significance_threshold_; }
  tavren::accepted::AcceptedDeviations& accepted_devs() { return accepted_devs_; }

  // ---- What the driver runs: the run (run.cc, advisory.cc) and fix
  // verification (verify.cc).

  // Phase 5 end to end: removes expired acceptances, loads every input,
  // keeps the significant signals, builds evidence, matches, one change per
  // family and metric (largest |deviation| first, with its latest
  // deviation), leaves out the accepted changes and writes the advisory.
  // Returns {"status": "no_signals" | "no_significant_changes", "advisory":
  // null} without writing any file of phase5/, or {"status": "complete",
  // ...} after writing advisory.json, evidence.json and summary.txt
  // (all-clear, when every change was accepted) or those and chat.txt and
  // investigation_prompt.txt (rendered before the first file is written).
  // The expired acceptances leave accepted_deviations.json with those files,
  // or on an early return alone: a run that fails leaves it as it was. Any
  // error of a load, a step, a renderer or a write reaches the caller.
  core::json run(const std::string& scope = "tavren-engine");

  // Runs phase 5 with `scope` (its files as run writes them), then compares
  // its advisory with the earlier advisory stored at
  // `previous_advisory_path`. Returns {"status": "no_current_data", ...} when
  // the run found nothing significant (a file at the path is still read, and
  // refused as _load_previous_advisory refuses it), {"status":
  // "no_previous_advisory",
  // ...} when nothing exists at the path, else {"status": "verified",
  // "advisory", "verification", "verification_text", "formats"} after writing
  // verification.json and verification.txt. The record ends with `accepted`,
  // the previous changes left out now because they are accepted, when there
  // are any; they are neither resolved nor in the resolution rate. The run's
  // files and the two verification files take their names together, after
  // the comparison, which reads a path that leads to one of the run's files
  // (phase5/advisory.json) as the run has written it: to compare with an
  // earlier run, pass a copy kept elsewhere. The rewrite of
  // accepted_deviations.json takes its name with them, or alone for
  // "no_current_data". Errors of the run, the read, the diff and the writes
  // reach the caller, every file of phase5/ and accepted_deviations.json as
  // they were; "no_previous_advisory" comes after the run's files have their
  // names.
  core::json verify(const std::string& scope, const std::string& previous_advisory_path);

  // The advisory stored at `advisory_path`, read as data: the path is opened
  // as given, never expanded. std::system_error when it cannot be read,
  // core::ParseError when it is no JSON; core::TypeError or core::KeyError
  // naming the file ("the previous advisory <path>") when it is no map, or
  // its `advisory_id` is no text or its `changes` no list, either of them
  // missing included.
  static core::json _load_previous_advisory(const std::filesystem::path& advisory_path);

  // tavren::history::diff_advisories(before, after), both maps, its errors
  // naming `before` as `before_name`; the result must be a map too
  // (core::TypeError otherwise).
  static core::json _diff_advisories(const core::json& before, const core::json& after,
                                     const std::string& before_name = "the previous advisory");

  // ---- Texts of an advisory (render_*.cc). Pure functions of their
  // arguments and the label tables; each builds its lines first and returns
  // them joined by single line feeds. A required key that is missing is a
  // core::KeyError, a value of the wrong kind a core::TypeError, both naming
  // the record; errors of tavren::friendly pass through.

  // The display text of a metric's value: a metric that the metric table
  // shows as a percentage (workdir::shown_as_percentage) as one up to 1.01,
  // floating-point values below 1 with two decimals,
  // other floating-point values with four significant digits, integers in
  // full, texts unchanged.
  static std::string _fmt_value(std::string_view metric, const core::json& value);

  // Appends the two or three lines that show one change entry to `lines`:
  // family and metric with the risk tag, the phrase with the current value,
  // and the insight when there is one; each line begins with `indent`.
  static void _append_change_lines(std::vector<std::string>& lines, const core::json& change,
                                   std::string_view indent = "");

  // The human summary (summary.txt), the chat message (chat.txt) and the
  // prompt for an investigating assistant (investigation_prompt.txt) of an
  // advisory record. The prompt shows text that whoever controls the analysed
  // repository wrote, each field on one line: line breaks and other control
  // characters become blanks and bidirectional overrides are removed.
  static std::string _format_human_summary(const core::json& advisory);
  static std::string _format_chat(const core::json& advisory);
  static std::string _format_investigation_prompt(const core::json& advisory);

  // The verification report (verification.txt) of a previous advisory, the
  // current one and their diff (tavren::history::diff_advisories): the
  // verdict, the resolved, persisting, new, regressed and (when the diff has
  // any) accepted changes, and the share of the previous changes that were
  // resolved. A previous change that is left out now because users accepted
  // it is not resolved and is not counted in that share.
  static std::string _format_verification_summary(const core::json& before, const core::json& after,
                                                  const core::json& diff);

  // ---- Loaders (loaders.cc). Each call reads its inputs again; a missing
  // file or folder gives an empty result, anything malformed throws.

  // Every Phase 2 signal of the signal files that exist, in SIGNAL_FILES
  // order, each file's elements in file order: a JSON list of maps holding
  // the keys phase 5 reads. Throws std::system_error (unreadable),
  // core::ParseError, or core::TypeError naming the file when it is not a
  // list of maps.
  core::json _load_signals() const;

  // phase3/explanations.json keyed "signal_ref:engine_id:metric" (the last
  // explanation wins) and "engine_id:metric" (the first wins), the metric
  // taken from `details`. Throws core::TypeError naming the file and element
  // for an element that is not a map, a `details` that is not a map, or a
  // key part that is not a text (a null `signal_ref` counts as none).
  KeyedRecords _load_explanations() const;

  // The Phase 1 events of events/, visited in ascending name order, keyed by
  // `event_id` or, without one, by the file name less ".json" (a later file
  // replaces an earlier one with the key in its place). Each file is read
  // and refused as phase 4 reads and refuses it (workdir::parse_checked_event:
  // no regular file, no JSON, no map, or an event the table of event keys
  // refuses, such as an `event_id` that is no text), the error naming it.
  KeyedRecords _load_events() const;

  // Knowledge Artifacts of scope "local", and Pattern Objects of `scope`
  // (every scope when absent or empty), as the store lists them. Without
  // phase4/knowledge.db nothing is opened or created; otherwise a store is
  // opened read-only for the one list and closed again: the file is read as
  // it is (an old schema stays old, a file without tables lists nothing)
  // and needs no write permission.
  core::json _load_phase4_knowledge() const;
  core::json _load_phase4_patterns(const std::optional<std::string>& scope = std::nullopt) const;

  // ---- Significance, change entries, latest deviation, commit list and
  // evidence. These take records as the loaders give them: checked by the
  // work directory's tables (workdir/record_rules.h), which hold every key
  // they read with its kinds; none checks a key of its own, and a record the
  // tables refuse is no input of theirs.

  // ---- Significance and change entries (changes.cc).

  // The signals of `signals` (a list) that are worth reporting, in order:
  // not degenerate, with a measure, not "direct_count", not a "run_duration"
  // beyond 100000, and |measure| >= significance_threshold.
  core::json _filter_significant(const core::json& signals) const;

  // The twelve-key change entry of one significant signal, with its
  // explanation and the commit, message, event time and (for git) files of
  // its trigger event.
  core::json _format_change(const core::json& signal, const KeyedRecords& explanations,
                            const KeyedRecords& all_events = {}) const;

  // ---- Latest deviation and commit list (latest.cc).

  // Adds latest_deviation, latest_value, latest_event_ref and
  // is_latest_event to each change that has a latest signal of its family and
  // metric among `all_signals` (the greatest event time as text, the first on
  // ties).
  void _enrich_with_latest_deviation(core::json& changes, const core::json& all_signals,
                                     const KeyedRecords& all_events) const;

  // The commits named by the events (payload.commit_hash for git, else
  // payload.trigger.commit_sha), ordered by the events' `observed_at` text,
  // stable, repeats kept.
  std::vector<std::string> _get_commit_list(const KeyedRecords& all_events) const;

  // ---- Evidence, matching and grouping (evidence.cc, matching.cc,
  // grouping.cc). Each reads only its arguments and returns new records.

  // The Evidence Package of the significant signals (in their order): the
  // commits and the paths they touched, failing test cases, direct
  // dependencies and a timeline of signal and critical/high vulnerability
  // lines sorted by time text and de-duplicated on (family, event), each list
  // cut at the end to 20, 50, 30, 30 and 50 records. Reads its records as
  // the loaders give them (above).
  core::json _collect_evidence(const core::json& significant_signals, const KeyedRecords& all_events) const;

  // One knowledge match (seven keys) per Knowledge Artifact, or one pattern
  // match (six keys) per Pattern Object, whose sources share a family and
  // whose metrics share a metric with the components of the significant
  // signals at threshold 1.0, in row order. The rows are as the store's
  // reads give them (ormatel/stored_columns.h: sources and metrics, where a
  // row has them, lists of texts). Throws core::TypeError when an argument is
  // not a list or a row not a map, and about a signal as
  // signals_to_components does, naming it by its file and element when
  // `places` tells where `significant_signals` were read from.
  core::json _match_patterns(const core::json& significant_signals, const core::json& knowledge,
                             const workdir::RecordPlaces* places = nullptr) const;
  core::json _match_candidate_patterns(const core::json& significant_signals, const core::json& patterns,
                                       const workdir::RecordPlaces* places = nullptr) const;

  // The changes bucketed by event_ref (in first-seen order), each group's
  // changes by |deviation_stddev| largest first, the groups by their
  // primary's, then one group per change without event_ref. Throws
  // core::KeyError / core::TypeError for a change without a family or a
  // numeric deviation_stddev.
  core::json _group_by_trigger_event(const core::json& changes) const;

 private:
  // run() but for the last commit: the clean-up of the accepted deviations
  // joins `files` first with its rewrite, then the run adds its files. With
  // `commit` they take their names as soon as they are written; else they
  // wait there, written and prepared, for the caller to commit (with files
  // of its own). An early return leaves what is in `files` to the caller.
  core::json run_into(const std::string& scope, core::FileGroup& files, bool commit);

  // verify() but for the last commit, which its files and the run's await
  // in `files`.
  core::json verify_into(const std::string& scope, const std::string& previous_advisory_path,
                         core::FileGroup& files);

  // `body` (run_into or verify_into) on a group of its own, then that
  // group's commit, the rewrite of the accepted deviations with whatever
  // else `body` left there; then what the clean-up held back is told
  // (settle_cleanup), its removed entries only when the commit succeeded.
  // A body or a commit that fails leaves accepted_deviations.json as it was.
  core::json committed(const std::function<core::json(core::FileGroup&)>& body);

  std::filesystem::path tvn_dir_;
  std::filesystem::path phase1_path_;
  std::filesystem::path phase2_path_;
  std::filesystem::path phase3_path_;
  std::filesystem::path phase4_path_;
  std::filesystem::path output_path_;
  double significance_threshold_;
  tavren::accepted::AcceptedDeviations accepted_devs_;
};

// ---- Free functions of the module (patterns.cc).

// At most `limit` of `patterns` (knowledge and pattern matches): one per
// group of equal sorted families (or sources) and metrics, change_locality
// counted as dispersion, the strongest |correlation| kept (the first on
// ties), ranked by the severity that tavren::friendly::pattern_risk_assessment
// gives each kept record (asked once per record), then by |correlation|,
// stable. Throws core::TypeError when `patterns` is not a list of maps,
// core::KeyError when an assessment lacks "severity".
core::json _dedup_and_limit_patterns(const core::json& patterns, std::size_t limit = 5);

// The rank of a severity word: positive 0, info 1, watch 2, concern 3,
// critical 4; any other value, null included, ranks with info.
int _sev_rank(const core::json& severity);

// The first 16 hex digits of the SHA-256 of the canonical JSON of `data`:
// the identifier of advisories, evidence and verifications.
std::string _content_hash(const core::json& data);

}  // namespace veltran
