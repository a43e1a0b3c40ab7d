#include <exception>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/parallel.h"
#include "core/record.h"
#include "core/truthy.h"
#include "facts.h"
#include "inputs.h"
#include "ormatel/advisory_reads.h"
#include "ormatel/sqlite_ormatel.h"
#include "values.h"
#include "veltran/veltran.h"
#include "workdir/event_rules.h"
#include "workdir/events.h"
#include "workdir/explanations.h"
#include "workdir/record_rules.h"
#include "workdir/signal_files.h"
#include "workdir/signal_values.h"

namespace veltran {

namespace fs = std::filesystem;

namespace {

// What phase 5 reads of a Phase 2 signal, with what the signal rules check;
// the rest of each signal (window, confidence, source_type) is checked by the
// reader but never built, since a large run holds every signal at once.
const core::JsonFilter kOwnSignalFields{{{"engine_id", nullptr},
                                         {"metric", nullptr},
                                         {"observed", nullptr},
                                         {"event_ref", nullptr},
                                         {"baseline", nullptr},
                                         {"deviation", nullptr}}};
const core::JoinedFilter kSignalFields{&kOwnSignalFields, &workdir::check_only_keys(workdir::SIGNAL_RULES)};

// What phase 5 reads of a Phase 1 event: every key of the work directory's
// table of event keys, which the change entries, the commit list and the
// Evidence Package read; a step that reads another key of an event adds it
// to that table. What the facts of every event read (its key, the commit
// list's order key, its commit and time) the check reads too.
const core::JsonFilter& kEventFields = workdir::read_keys(workdir::EVENT_RULES);
const core::JsonFilter& kFactFields = workdir::event_rule_keys();

// A key part of an explanation that workdir::check_explanation has passed:
// its text, or "" when absent (or, for `signal_ref`, null: the signal had no
// reference).
std::string_view key_part(const core::json& record, const char* key) {
  const core::json* part = core::lookup(record, key);
  if (part == nullptr || part->is_null()) return {};
  return part->get_ref<const std::string&>();
}

// Runs one list operation on a store opened for it alone, read-only: phase 5
// only reads, also where it may not write the file or its folder. A missing
// knowledge base is an empty one.
template <typename List>
core::json list_from_store(const fs::path& db, List list) {
  if (!ormatel::SQLiteOrmatel::database_at(db)) return core::json::array();
  ormatel::SQLiteOrmatel store(db, ormatel::SQLiteOrmatel::Access::kReadOnly);
  ormatel::require_whole_store(store);
  ormatel::Records rows = list(store);
  store.close();
  core::json out = core::json::array();
  for (core::json& row : rows) out.push_back(std::move(row));
  return out;
}

// Every signal of the existing signal files, in SIGNAL_FILES order, each
// built under kSignalFields and held as phase 5 reads it
// (workdir::read_signal_files).
template <typename Piece, typename Visit, typename Take>
void read_signal_files(const fs::path& phase2_path, Visit visit, Take take) {
  const std::vector<fs::path> files = workdir::existing_signal_files(phase2_path, SIGNAL_FILES);
  workdir::read_signal_files<Piece>(
      files, kSignalFields.get(),
      [&](Piece& piece, const fs::path& file, std::size_t index, const workdir::SignalValues& values) {
        visit(piece, file, index, workdir::signal_json(values, true));  // what kOwnSignalFields builds
      },
      [&](Piece& piece, const fs::path& file, std::size_t index, core::json&& signal) {
        // Checked as built, held as phase 5 reads it.
        core::trim_to(signal, kOwnSignalFields);
        visit(piece, file, index, std::move(signal));
      },
      take);
}

// An explanation with the keys it is to be stored under ("" for neither).
struct KeyedExplanation {
  std::string compound;  // "signal_ref:engine_id:metric", the last of each wins
  std::string fallback;  // "engine_id:metric", the first of each wins
  core::json explanation;
};

// Every explanation of phase3/explanations.json, parsed on the workers, with
// the keys `want_compound` and `want_fallback` take (the compound key only
// when it has all three parts; of each fallback key only its first
// explanation), handed to store(KeyedExplanation&&) in file order. A missing
// file stores nothing. Throws what reading and parsing throw, and
// core::TypeError for a file that holds no list, or for the first element
// (in file order) that is no map or that workdir::check_explanation refuses
// (a key part, or the summary a change copies, of the wrong kind).
template <typename WantCompound, typename WantFallback, typename Store>
void read_explanations(const fs::path& phase3_path, WantCompound want_compound, WantFallback want_fallback,
                       Store store) {
  const fs::path file = phase3_path / "explanations.json";
  struct Piece {
    std::vector<KeyedExplanation> kept;
    std::unordered_set<std::string> fallbacks;  // taken by this piece already
  };
  std::vector<workdir::RecordPiece<Piece>> pieces;
  const bool any = workdir::read_explanations(
      file, workdir::explanation_rule_keys(), core::worker_count(), pieces,
      workdir::explanation_visit<Piece>(file, [&](Piece& piece, std::size_t, core::json&& explanation) {
        const std::string_view ref = key_part(explanation, "signal_ref");
        const std::string_view engine = key_part(explanation, "engine_id");
        const std::string_view metric = key_part(core::value_or(explanation, "details", core::empty_map()), "metric");
        // Most explanations are not wanted: their keys are built in buffers
        // that keep their room from one element to the next.
        thread_local std::string fallback;
        thread_local std::string compound;
        fallback.assign(engine).append(":").append(metric);
        compound.clear();
        if (!ref.empty() && !engine.empty() && !metric.empty()) {
          compound.assign(ref).append(":").append(fallback);
          if (!want_compound(compound)) compound.clear();
        }
        const bool first_fallback = want_fallback(fallback) && piece.fallbacks.insert(fallback).second;
        if (compound.empty() && !first_fallback) return;
        KeyedExplanation keyed;
        keyed.compound = compound;
        if (first_fallback) keyed.fallback = fallback;
        keyed.explanation = std::move(explanation);
        piece.kept.push_back(std::move(keyed));
      }));
  if (!any) return;
  for (Piece& piece : workdir::records_or_first_error(pieces)) {
    for (KeyedExplanation& keyed : piece.kept) store(std::move(keyed));
  }
}

// Stores an explanation under the keys it was read with.
void store_explanation(KeyedRecords& out, KeyedExplanation&& keyed) {
  if (!keyed.compound.empty()) out.assign(std::move(keyed.compound), keyed.explanation);
  if (!keyed.fallback.empty()) out.insert(std::move(keyed.fallback), std::move(keyed.explanation));
}

// One event file read, with its key: its `event_id`, or its name less
// ".json".
struct ReadEvent {
  std::string key;
  core::json event;
  facts::Event facts;
  bool kept = false;  // `event` holds the record
  std::exception_ptr error;
};

// Keeps of a list in an event's payload only the entries `wanted` takes,
// when every entry is a map; any other list (or value) stays as it is, so
// that what reads it meets it as the file holds it.
template <typename Wanted>
void keep_entries(core::json& payload, const char* key, Wanted wanted) {
  auto list = payload.find(key);
  if (list == payload.end() || !list->is_array()) return;
  for (const core::json& entry : *list) {
    if (!entry.is_object()) return;
  }
  core::json kept = core::json::array();
  for (core::json& entry : *list) {
    if (wanted(entry)) kept.push_back(std::move(entry));
  }
  *list = std::move(kept);
}

// An event as the run holds it: the evidence records only failing test
// cases, direct dependencies and critical or high findings, so the others
// are dropped here.
void keep_evidence(core::json& event) {
  auto payload = event.find("payload");
  if (payload == event.end() || !payload->is_object()) return;
  const auto is = [](const core::json& entry, const char* key, const char* a, const char* b) {
    const core::json& value = core::value_or(entry, key, values::kNull);
    return value == a || value == b;
  };
  keep_entries(*payload, "cases", [&](const core::json& c) { return is(c, "status", "failed", "errored"); });
  keep_entries(*payload, "dependencies",
               [](const core::json& d) { return core::truthy(core::value_or(d, "direct", values::kNull)); });
  keep_entries(*payload, "findings", [&](const core::json& f) { return is(f, "severity", "critical", "high"); });
}

// Every event file of events/, in ascending name order, read on the workers.
// An event whose key `keep(key)` wants keeps its record; each keeps its facts
// when `for_run`. For a run the kept ones are built whole only after their
// facts, and hold of their lists what the evidence records. The first file that
// fails (in name order) is thrown.
template <typename Keep>
std::vector<ReadEvent> read_events(const fs::path& phase1_path, Keep keep, bool for_run) {
  const std::vector<workdir::ListedEventFile> listed = workdir::list_event_entries(phase1_path);
  std::vector<ReadEvent> read(listed.size());
  core::for_each_index(listed.size(), core::worker_count(), [&](std::size_t k) {
    ReadEvent& out = read[k];
    try {
      const fs::path file = phase1_path / listed[k].name;
      const std::string text = workdir::read_event_text(file, listed[k].regular);
      // An event whose keys a filter does not name comes back empty, and an
      // empty event counts as none; such an event is taken whole.
      auto whole_if_empty = [&](core::json&& event) {
        return event.empty() ? workdir::parse_event_text(text, file) : std::move(event);
      };
      // Read and refused as phase 4 reads and refuses it.
      core::json event = whole_if_empty(workdir::parse_checked_event(text, file, for_run ? kFactFields : kEventFields));
      if (const core::json* id = workdir::event_id(event)) {
        out.key = id->get<std::string>();
      } else {
        out.key = listed[k].name.substr(0, listed[k].name.size() - 5);  // less ".json"
      }
      if (for_run) out.facts = facts::event_facts(event);
      if (keep(out.key)) {
        if (for_run) {
          out.event = whole_if_empty(workdir::parse_event_text(text, file, &kEventFields));
          keep_evidence(out.event);
        } else {
          out.event = std::move(event);
        }
        out.kept = true;
      }
    } catch (...) {
      out.error = std::current_exception();
    }
  });
  for (const ReadEvent& r : read) {
    if (r.error) std::rethrow_exception(r.error);
  }
  return read;
}

}  // namespace

core::json Veltran::_load_signals() const {
  core::json all = core::json::array();
  read_signal_files<core::json>(
      phase2_path_,
      [](core::json& piece, const fs::path&, std::size_t, core::json&& signal) { piece.push_back(std::move(signal)); },
      [&](const fs::path&, std::vector<core::json>& pieces) {
        for (core::json& piece : pieces) {
          for (core::json& signal : piece) all.push_back(std::move(signal));
        }
      });
  return all;
}

KeyedRecords Veltran::_load_explanations() const {
  KeyedRecords out;
  auto all = [](const std::string&) { return true; };
  read_explanations(phase3_path_, all, all, [&](KeyedExplanation&& keyed) { store_explanation(out, std::move(keyed)); });
  return out;
}

KeyedRecords Veltran::_load_events() const {
  KeyedRecords out;
  for (ReadEvent& r : read_events(phase1_path_, [](const std::string&) { return true; }, false)) {
    out.assign(std::move(r.key), std::move(r.event));
  }
  return out;
}

RunInputs load_run_inputs(const Veltran& engine) {
  RunInputs in;
  // The signals: what the latest deviation reads of each, the significant
  // ones whole, and where each of those lies, for errors.
  struct SignalPiece {
    std::vector<facts::Signal> signals;
    core::json significant = core::json::array();
    std::vector<std::size_t> significant_at;  // their elements in the file
  };
  const double threshold = engine.significance_threshold();
  read_signal_files<SignalPiece>(
      engine.phase2_path(),
      [&](SignalPiece& piece, const fs::path&, std::size_t index, core::json&& signal) {
        piece.signals.push_back(facts::signal_facts(signal));
        if (facts::is_significant(signal, threshold)) {
          piece.significant.push_back(std::move(signal));
          piece.significant_at.push_back(index);
        }
      },
      [&](const fs::path& file, std::vector<SignalPiece>& pieces) {
        for (SignalPiece& piece : pieces) {
          in.any_signal = in.any_signal || !piece.signals.empty();
          for (facts::Signal& s : piece.signals) in.signals.push_back(std::move(s));
          for (std::size_t k = 0; k < piece.significant.size(); ++k) {
            in.significant.push_back(std::move(piece.significant[k]));
            in.significant_places.add(file, 1, piece.significant_at[k]);
          }
        }
      });

  // The explanations and events that the significant signals look up, by
  // the keys the change entries look them up with.
  std::unordered_set<std::string> compound;
  std::unordered_set<std::string> fallback;
  std::unordered_set<std::string> refs;
  for (const core::json& signal : in.significant) {
    const core::json& ref = core::value_or(signal, "event_ref", values::kNull);
    const std::string family_metric = core::plain_text(core::value_or(signal, "engine_id", values::kNull)) + ":" +
                                      core::plain_text(core::value_or(signal, "metric", values::kNull));
    fallback.insert(family_metric);
    compound.insert(std::string(values::text_or(ref, "")) + ":" + family_metric);
    if (ref.is_string()) refs.insert(ref.get<std::string>());
  }
  // The explanations file is read and cut into pieces block by block on one
  // thread, which leaves the other cores idle meanwhile: the events are read
  // beside it. An error of the explanations still comes first, as the loop
  // reports the lowest item that threw.
  std::vector<ReadEvent> read;
  core::for_each_index(2, 2, [&](std::size_t job) {
    if (job == 1) {
      read = read_events(engine.phase1_path(), [&](const std::string& key) { return refs.count(key) > 0; }, true);
      return;
    }
    read_explanations(
        engine.phase3_path(), [&](const std::string& key) { return compound.count(key) > 0; },
        [&](const std::string& key) { return fallback.count(key) > 0; },
        [&](KeyedExplanation&& keyed) {
          // A change reads of its explanation only the summary, and whether
          // there is one.
          if (auto summary = keyed.explanation.find("summary"); summary != keyed.explanation.end()) {
            core::json reduced = core::json::object();
            reduced["summary"] = std::move(*summary);
            keyed.explanation = std::move(reduced);
          }
          store_explanation(in.explanations, std::move(keyed));
        });
  });
  for (ReadEvent& r : read) {
    if (r.kept) in.significant_events.assign(r.key, std::move(r.event));
    in.events.assign(std::move(r.key), std::move(r.facts));
  }
  return in;
}

core::json Veltran::_load_phase4_knowledge() const {
  return list_from_store(phase4_path_ / "knowledge.db",
                         [](ormatel::SQLiteOrmatel& store) {
                           return store.list_knowledge(std::string(ormatel::kAdvisoryKnowledgeScope));
                         });
}

core::json Veltran::_load_phase4_patterns(const std::optional<std::string>& scope) const {
  return list_from_store(phase4_path_ / "knowledge.db",
                         [&](ormatel::SQLiteOrmatel& store) { return store.list_patterns(scope); });
}

}  // namespace veltran
