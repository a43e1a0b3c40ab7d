// The phase-5 engine: turns what phases 1 to 4 left in a work directory into an
// advisory (significant signals, change entries with their explanation and
// trigger commit, evidence, matched patterns), leaving out what users have
// accepted. One object serves one work directory; it keeps its paths, its
// threshold and its accepted-deviations component, and every run reads all
// inputs afresh. Not thread-safe: one thread per object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "tavren/accepted.h"
#include "veltran/keyed_records.h"
#include "veltran/tables.h"

namespace veltran {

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
  // replaces an earlier one with the key in its place). Files that are not
  // regular files are refused as in phase 2; an `event_id` that is not a text
  // is a core::TypeError.
  KeyedRecords _load_events() const;

  // Knowledge Artifacts of scope "local", and Pattern Objects of `scope`
  // (every scope when absent or empty), as the store lists them. Without
  // phase4/knowledge.db nothing is opened or created; otherwise a store is
  // opened for the one list and closed again (which brings an old schema up
  // to date).
  core::json _load_phase4_knowledge() const;
  core::json _load_phase4_patterns(const std::optional<std::string>& scope = std::nullopt) const;

  // ---- Significance and change entries (changes.cc).

  // The signals of `signals` (a list) that are worth reporting, in order:
  // not degenerate, with a measure, not "direct_count", not a "run_duration"
  // beyond 100000, and |measure| >= significance_threshold.
  core::json _filter_significant(const core::json& signals) const;

  // The twelve-key change entry of one significant signal, with its
  // explanation and the commit, message, event time and (for git) files of
  // its trigger event. Throws core::KeyError when the signal lacks a key the
  // entry needs, core::TypeError when one has the wrong kind.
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
  // stable, repeats kept. Throws core::TypeError for a commit that is neither
  // a text nor null.
  std::vector<std::string> _get_commit_list(const KeyedRecords& all_events) const;

 private:
  std::filesystem::path tvn_dir_;
  std::filesystem::path phase1_path_;
  std::filesystem::path phase2_path_;
  std::filesystem::path phase3_path_;
  std::filesystem::path phase4_path_;
  std::filesystem::path output_path_;
  double significance_threshold_;
  tavren::accepted::AcceptedDeviations accepted_devs_;
};

}  // namespace veltran
