// The phase-4 run: recognition or discovery, then decay and the summary.
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_writer.h"
#include "core/number.h"
#include "core/parallel.h"
#include "core/record.h"
#include "core/truthy.h"
#include "ormatel/advisory_reads.h"
#include "ormatel/row_name.h"
#include "ormatel/sqlite_ormatel.h"
#include "pattern_key.h"
#include "sondrel/fingerprint.h"
#include "sondrel/sondrel.h"

namespace sondrel {

namespace {

// A run links at most this many event references when it counts a
// recognised pattern.
constexpr std::size_t kMaxSignalRefs = 20;

// Names the run's write transaction in errors.
constexpr const char* kRunTransaction = "phase 4 run";

core::json first_signal_refs(const core::json& signals) {
  core::json refs = core::json::array();
  for (const core::json& signal : signals) {
    if (refs.size() == kMaxSignalRefs) break;
    if (!signal.is_object()) continue;
    auto ref = signal.find("event_ref");
    if (ref != signal.end() && core::truthy(*ref)) refs.push_back(*ref);
  }
  return refs;
}

// The lookup of _lookup_fingerprint in `store`.
core::json lookup_in(ormatel::SQLiteOrmatel& store, const std::string& fingerprint) {
  if (auto artifact = store.get_knowledge_by_fingerprint(fingerprint, "local"))
    return {{"match", "knowledge"}, {"artifact", std::move(*artifact)}};
  if (auto pattern = store.get_pattern_by_fingerprint(fingerprint, std::optional<std::string>("local")))
    return {{"match", "pattern"}, {"artifact", std::move(*pattern)}};
  return {{"match", nullptr}};
}

}  // namespace

core::json Sondrel::_lookup_fingerprint(const std::string& fingerprint) { return lookup_in(kb(), fingerprint); }

std::optional<std::pair<core::json, std::string>> Sondrel::_count_sighting(const std::string& id,
                                                                           const core::json& signal_refs,
                                                                           const std::string& now,
                                                                           core::json& result) {
  kb().increment_pattern(id, signal_refs, now);
  result["patterns_incremented"] = result["patterns_incremented"].get<std::int64_t>() + 1;
  std::optional<core::json> updated = kb().get_pattern(id);
  if (!updated || !_check_promotion(*updated)) return std::nullopt;
  std::string knowledge_id = _promote_pattern(*updated);
  result["patterns_promoted"] = result["patterns_promoted"].get<std::int64_t>() + 1;
  return std::make_pair((*updated)["pattern_id"], std::move(knowledge_id));
}

std::vector<core::json> Sondrel::_discover(const core::json& signals, const workdir::RecordPlaces* places) {
  std::vector<core::json> candidates = _discover_cooccurrences(signals, places);
  std::vector<core::json> presence = _discover_presence_patterns(signals, places);
  candidates.insert(candidates.end(), std::make_move_iterator(presence.begin()),
                    std::make_move_iterator(presence.end()));
  return candidates;
}

void Sondrel::_settle_candidates(std::vector<core::json>& candidates, const std::string& now, core::json& result,
                                 const Describer& describe) {
  static const core::json kNoRefs = core::json::array();
  static const core::json kNull = nullptr;
  // One candidate after the other: each sees what the ones before it stored.
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    core::json& candidate = candidates[index];
    // A copy: the candidate gains a key below, which may move its values.
    const std::string fingerprint =
        core::as_text(core::required(candidate, "fingerprint", "a discovered candidate"), "fingerprint");
    // Known by fingerprint in any scope, else by its families and metrics
    // among the local patterns, most recently seen first.
    std::optional<core::json> existing = kb().get_pattern_by_fingerprint(fingerprint);
    if (!existing) {
      const PatternKey key = pattern_key(candidate);
      for (core::json& pattern : kb().list_patterns(std::string("local"))) {
        if (pattern_key(pattern) == key) {
          existing = std::move(pattern);
          break;
        }
      }
    }
    if (existing) {
      // Counted once, whatever the candidate's own count; a promotion here is
      // counted but gets no entry of its own.
      _count_sighting(stored_pattern_id(kb(), *existing, "a known pattern"),
                      core::value_or(candidate, "signal_refs", kNoRefs), now, result);
      continue;
    }

    const std::string pattern_id = kb().create_pattern(candidate);
    result["patterns_discovered"] = result["patterns_discovered"].get<std::int64_t>() + 1;
    candidate["pattern_id"] = pattern_id;
    const std::optional<std::string> semantic = describe(index);
    if (semantic && !semantic->empty()) {
      kb().update_pattern(pattern_id, {{"description_semantic", *semantic}});
      result["patterns_enriched"] = result["patterns_enriched"].get<std::int64_t>() + 1;
    }
    result["details"].push_back({{"action", "discovered"},
                                 {"pattern_id", pattern_id},
                                 {"fingerprint", fingerprint},
                                 {"sources", core::value_or(candidate, "sources", kNull)},
                                 {"metrics", core::value_or(candidate, "metrics", kNull)},
                                 {"correlation", core::value_or(candidate, "correlation_strength", kNull)},
                                 {"description_statistical", core::value_or(candidate, "description_statistical", kNull)},
                                 {"description_semantic", semantic ? core::json(*semantic) : kNull}});
  }
}

std::map<std::size_t, std::optional<std::string>> Sondrel::_describe_new_candidates(
    const std::vector<core::json>& candidates, const std::string& now, const core::json& result,
    const ExplanationsByRef& explanations_by_ref) {
  // Which candidates the run stores as new patterns (each may be counted on
  // one stored by an earlier candidate instead) is found by settling them in
  // a transaction that is rolled back.
  std::vector<core::json> rehearsed = candidates;
  std::vector<std::size_t> stored;
  {
    ormatel::SQLiteOrmatel::Transaction rehearsal(kb(), kRunTransaction);
    core::json scratch = result;
    _settle_candidates(rehearsed, now, scratch, [&](std::size_t index) {
      stored.push_back(index);
      return std::optional<std::string>();
    });
  }
  // Asked in the order the run stores them, holding no lock.
  return _ask_descriptions(rehearsed, stored, explanations_by_ref);
}

void Sondrel::_write_run(const core::json& signals, const workdir::RecordPlaces& places,
                         const core::json& batch_fingerprint, const std::string& now,
                         std::optional<std::vector<core::json>>& candidates, const Describer& describe,
                         core::json& result) {
  core::json lookup = {{"match", nullptr}};
  if (!batch_fingerprint.is_null()) lookup = _lookup_fingerprint(batch_fingerprint.get<std::string>());
  const core::json& match = lookup["match"];
  if (match == "knowledge") {
    const core::json& artifact = lookup["artifact"];
    result["patterns_recognized"] = 1;
    const core::json semantic = artifact.value("description_semantic", core::json(nullptr));
    core::json description =
        core::truthy(semantic) ? semantic : artifact.value("description_statistical", core::json(nullptr));
    const core::json& knowledge_id =
        ormatel::read_row(kb().db_path(), "knowledge", artifact, [&]() -> const core::json& {
          return core::required(artifact, "knowledge_id", "the recognised Knowledge Artifact");
        });
    result["details"].push_back({{"action", "recognized"},
                                 {"fingerprint", batch_fingerprint},
                                 {"knowledge_id", knowledge_id},
                                 {"description", std::move(description)}});
  } else if (match == "pattern") {
    const core::json& pattern = lookup["artifact"];
    auto promoted = _count_sighting(stored_pattern_id(kb(), pattern, "the recognised pattern"),
                                    first_signal_refs(signals), now, result);
    if (promoted) {
      result["details"].push_back(
          {{"action", "promoted"}, {"pattern_id", promoted->first}, {"knowledge_id", promoted->second}});
    }
  } else {
    if (!candidates) candidates = _discover(signals, &places);
    _settle_candidates(*candidates, now, result, describe);
  }

  result["patterns_expired"] = _run_decay().size();
  result["knowledge_artifacts"] = kb().list_knowledge(std::string("local")).size();
}

core::json Sondrel::run() {
  llm_service_down_ = false;  // each run asks a failed service once more
  refused_replies_ = 0;
  first_refusal_.clear();
  const std::string now = core::now_text();
  // The explanations are read beside the signals. They only feed the
  // language-model descriptions, so a run that cannot ask for one checks the
  // file without building the map. A run that finds no signal ignores the
  // result, error included, as if the file had not been read.
  auto read_explanations = [this] {
    if (llm_enabled_) return _load_explanations();
    _check_explanations();
    return ExplanationsByRef();
  };
  PlacedSignals loaded;
  const core::json& signals = loaded.signals;
  std::optional<ExplanationsByRef> explanations;
  std::exception_ptr explanations_error;
  // A run with signals reads every event file as phase 5 will, on any road:
  // one that phase 5 would refuse ends this run before it touches the
  // knowledge base, as its signal files and explanations.json do. The read
  // also builds each index that is missing, for discovery to take. It
  // follows the signal files on their task, beside the rest of the check of
  // the explanations (a third task beside both cost more processor time than
  // it saved). A run that does not take the indexes drops them at its end.
  struct DropScan {
    std::optional<EventScan>& scan;
    ~DropScan() { scan.reset(); }
  } drop_scan{scanned_ahead_};
  scanned_ahead_.reset();
  const bool any_signal_file = _any_signal_file();
  std::optional<EventScan> scan;
  std::exception_ptr scan_error;
  core::for_each_index(any_signal_file ? 2 : 1, 2, [&](std::size_t k) {
    if (k == 0) {
      loaded = _load_placed_signals();
      if (signals.empty()) return;
      try {
        scan = _scan_events();
      } catch (...) {
        scan_error = std::current_exception();
      }
      return;
    }
    try {
      explanations = read_explanations();
    } catch (...) {
      explanations_error = std::current_exception();
    }
  });
  if (signals.empty()) {
    kb();  // made, when missing, as by every run that got past its inputs
    return {{"status", "no_signals"}, {"patterns_discovered", 0}, {"patterns_recognized", 0}};
  }
  // Refused in the order phase 5 refuses them: the signals, then the
  // explanations, then the events.
  if (explanations_error) std::rethrow_exception(explanations_error);
  if (scan_error) std::rethrow_exception(scan_error);
  if (scan->error) std::rethrow_exception(scan->error);
  scanned_ahead_ = std::move(scan);
  // A signal file that appeared after the look above was not read beside.
  ExplanationsByRef explanations_by_ref = explanations ? std::move(*explanations) : read_explanations();

  const double threshold = core::Number::from_json(params_.at("direction_threshold"), "direction_threshold").as_double();
  const std::vector<Component> components = signals_to_components(signals, threshold, &loaded.places);
  core::json batch_fingerprint = components.empty() ? core::json(nullptr) : core::json(compute_fingerprint(components));

  core::json result = {
      {"status", "complete"},
      {"total_signals", signals.size()},
      {"deviating_signals", components.size()},
      {"batch_fingerprint", batch_fingerprint},
      {"patterns_recognized", 0},
      {"patterns_incremented", 0},
      {"patterns_discovered", 0},
      {"patterns_enriched", 0},
      {"patterns_promoted", 0},
      {"patterns_expired", 0},
      {"knowledge_artifacts", 0},
      {"details", core::json::array()},
  };

  // First what the run will write is decided, the language model asked
  // included, holding no lock: a write lock must not wait on the network.
  // Nothing is written to the knowledge base, not even its schema or the
  // column an older one lacks, before every input has been read and checked:
  // the run looks at it read-only to decide whether it discovers. A row
  // there that phase 5 would refuse ends the run here as well.
  bool discovers = true;
  {
    std::optional<ormatel::SQLiteOrmatel> look;
    ormatel::SQLiteOrmatel* known = kb_.get();
    if (known == nullptr && !nothing_at_db_path()) {
      known = &look.emplace(db_path(), ormatel::SQLiteOrmatel::Access::kReadOnly);
    }
    if (known != nullptr) {
      ormatel::read_advisory_rows(*known);
      if (!batch_fingerprint.is_null()) {
        discovers = lookup_in(*known, batch_fingerprint.get<std::string>())["match"].is_null();
      }
    }
  }
  std::optional<std::vector<core::json>> candidates;
  if (discovers) candidates = _discover(signals, &loaded.places);

  // Every input has passed. A knowledge base that is not there yet is made
  // aside, under a hidden name, and takes its name only once the run has
  // committed to it: a run that fails before (a full disk, a file-size
  // limit, a row refused) leaves none, and nothing beside it.
  struct DropUnnamedStore {
    Sondrel& engine;
    bool armed = false;
    ~DropUnnamedStore() {
      if (armed) engine.kb_.reset();  // the store made aside goes with its files
    }
  } drop_unnamed{*this};
  if (!kb_ && nothing_at_db_path()) {
    kb_ = std::make_unique<ormatel::SQLiteOrmatel>(db_path(), ormatel::SQLiteOrmatel::Access::kNew);
    drop_unnamed.armed = true;
  }
  std::map<std::size_t, std::optional<std::string>> descriptions;
  // Without a client, and with the feature off, no description is asked.
  if (candidates && (llm_ || llm_enabled_) && !candidates->empty())
    descriptions = _describe_new_candidates(*candidates, now, result, explanations_by_ref);
  const Describer describe = [&](std::size_t index) {
    auto found = descriptions.find(index);
    return found != descriptions.end() ? found->second : std::nullopt;
  };

  // Then all of it is written as one transaction, which decides again from
  // what the store holds then (another store may have written in between; a
  // candidate it makes new then goes without a description). Before it
  // commits, every row that phase 5 reads is read once more, those the run
  // wrote among them. The summary file is written beside it, and all that
  // may fail of it but the rename (a full disk, a file-size limit, a folder
  // in its place) fails before the knowledge base commits; it takes its name
  // once that has committed. A run that fails, or is killed, leaves both as
  // they were.
  for (;;) {
    core::json written = result;
    std::optional<core::FileWriter> summary;
    {
      ormatel::SQLiteOrmatel::Transaction txn(kb(), kRunTransaction);
      _write_run(signals, loaded.places, batch_fingerprint, now, candidates, describe, written);
      ormatel::read_advisory_rows(kb());
      summary.emplace(output_path_ / "phase4_summary.json");
      summary->append(core::to_indented(written));
      summary->prepare();
      txn.commit();
    }
    if (drop_unnamed.armed) {
      // For a new knowledge base the commit is the moment it takes its name.
      // Another store may have made one meanwhile (without the driver's
      // lock): the run is then written into that one instead.
      const bool named = kb_->publish();
      kb_.reset();
      drop_unnamed.armed = false;
      if (!named) continue;
    }
    try {
      summary->commit();
    } catch (const std::exception& e) {
      throw RunCountedError(e.what(), db_path());
    }
    return written;
  }
}

}  // namespace sondrel
