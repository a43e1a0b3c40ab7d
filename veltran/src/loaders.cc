#include <filesystem>
#include <string>

#include "core/errors.h"
#include "dravik/explanations.h"
#include "ormatel/sqlite_ormatel.h"
#include "quelmor/quelmor.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace fs = std::filesystem;

namespace {

// What phase 5 reads of a Phase 2 signal; the rest of each signal (window,
// confidence, source_type) is checked by the reader but never built, since a
// large run holds every signal at once.
const core::JsonFilter kSignalFields{{{"engine_id", nullptr},
                                      {"metric", nullptr},
                                      {"observed", nullptr},
                                      {"event_ref", nullptr},
                                      {"baseline", nullptr},
                                      {"deviation", nullptr}}};
const core::JsonFilter kSignalList{{}, &kSignalFields};

// What phase 5 reads of an explanation.
const core::JsonFilter kExplanationDetails{{{"metric", nullptr}}};
const core::JsonFilter kExplanationFields{{{"signal_ref", nullptr},
                                           {"engine_id", nullptr},
                                           {"summary", nullptr},
                                           {"details", &kExplanationDetails}}};

// What phase 5 reads of a Phase 1 event: the keys of the change entries, the
// event-time rule, the commit list and the Evidence Package. A step that
// reads another key of an event adds it here.
const core::JsonFilter kTiming{{{"created_at", nullptr},
                                {"started_at", nullptr},
                                {"initiated_at", nullptr},
                                {"completed_at", nullptr}}};
const core::JsonFilter kTrigger{{{"commit_sha", nullptr}, {"commit_message", nullptr}}};
const core::JsonFilter kCase{{{"name", nullptr}, {"status", nullptr}}};
const core::JsonFilter kCases{{}, &kCase};
const core::JsonFilter kDependency{{{"direct", nullptr}, {"name", nullptr}, {"version", nullptr}}};
const core::JsonFilter kDependencies{{}, &kDependency};
const core::JsonFilter kFinding{{{"severity", nullptr}, {"id", nullptr}, {"package", nullptr}}};
const core::JsonFilter kFindings{{}, &kFinding};
const core::JsonFilter kPayload{{{"commit_hash", nullptr},
                                 {"message", nullptr},
                                 {"author", nullptr},
                                 {"files", nullptr},
                                 {"committed_at", nullptr},
                                 {"authored_at", nullptr},
                                 {"timing", &kTiming},
                                 {"trigger", &kTrigger},
                                 {"cases", &kCases},
                                 {"dependencies", &kDependencies},
                                 {"findings", &kFindings}}};
const core::JsonFilter kAttestation{{{"commit_hash", nullptr}}};
const core::JsonFilter kEventFields{{{"event_id", nullptr},
                                     {"source_type", nullptr},
                                     {"source_family", nullptr},
                                     {"observed_at", nullptr},
                                     {"payload", &kPayload},
                                     {"attestation", &kAttestation}}};

std::string element_name(const fs::path& file, std::size_t index) {
  return file.string() + " element " + std::to_string(index + 1);
}

// A key part of an explanation: a text, or "" when absent. A null
// `signal_ref` means the signal had no reference; any other kind cannot be
// a key.
std::string_view key_part(const core::json& explanation, const char* key, bool null_is_none, const fs::path& file,
                          std::size_t index) {
  auto it = explanation.find(key);
  if (it == explanation.end() || (null_is_none && it->is_null())) return {};
  if (!it->is_string()) {
    throw core::TypeError(element_name(file, index) + ": '" + key + "' must be a text, not " + it->type_name());
  }
  return it->get_ref<const std::string&>();
}

// Runs one list operation on a store opened for it alone.
template <typename List>
core::json list_from_store(const fs::path& db, List list) {
  if (!fs::exists(db)) return core::json::array();
  ormatel::SQLiteOrmatel store(db);
  ormatel::Records rows = list(store);
  store.close();
  core::json out = core::json::array();
  for (core::json& row : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace

core::json Veltran::_load_signals() const {
  core::json all = core::json::array();
  for (const auto& [family, file_name] : SIGNAL_FILES) {
    const fs::path file = phase2_path_ / file_name;
    if (!fs::exists(file)) continue;
    core::json signals = core::read_json_file(file, &kSignalList);
    if (!signals.is_array()) {
      throw core::TypeError(file.string() + " must hold a list of signals, not " + signals.type_name());
    }
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (!signals[i].is_object()) {
        throw core::TypeError(element_name(file, i) + " must be a map, not " + signals[i].type_name());
      }
      all.push_back(std::move(signals[i]));
    }
  }
  return all;
}

KeyedRecords Veltran::_load_explanations() const {
  KeyedRecords out;
  const fs::path file = phase3_path_ / "explanations.json";
  if (!fs::exists(file)) return out;
  core::json list = dravik::load_explanations(file, kExplanationFields);
  if (!list.is_array()) {
    throw core::TypeError(file.string() + " must hold a list of explanations, not " + list.type_name());
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    core::json& explanation = list[i];
    if (!explanation.is_object()) {
      throw core::TypeError(element_name(file, i) + " must be a map, not " + explanation.type_name());
    }
    const std::string_view ref = key_part(explanation, "signal_ref", true, file, i);
    const std::string_view engine = key_part(explanation, "engine_id", false, file, i);
    std::string_view metric;
    if (auto details = explanation.find("details"); details != explanation.end()) {
      if (!details->is_object()) {
        throw core::TypeError(element_name(file, i) + ": 'details' must be a map, not " + details->type_name());
      }
      metric = key_part(*details, "metric", false, file, i);
    }
    std::string fallback = std::string(engine) + ":" + std::string(metric);
    if (!ref.empty() && !engine.empty() && !metric.empty()) {
      out.assign(std::string(ref) + ":" + fallback, explanation);
    }
    out.insert(std::move(fallback), std::move(explanation));
  }
  return out;
}

KeyedRecords Veltran::_load_events() const {
  KeyedRecords out;
  for (const quelmor::ListedEventFile& listed : quelmor::list_event_entries(phase1_path_)) {
    const fs::path file = phase1_path_ / listed.name;
    core::json event = quelmor::read_event_file(file, &kEventFields, listed.regular);
    // An event whose keys phase 5 never reads would come back empty, and an
    // empty event counts as none; keep such an event whole.
    if (event.empty()) event = quelmor::read_event_file(file, nullptr, listed.regular);
    std::string key;
    if (auto id = event.find("event_id"); id != event.end()) {
      if (!id->is_string()) {
        throw core::TypeError("event file " + file.string() + ": 'event_id' must be a text, not " + id->type_name());
      }
      key = id->get<std::string>();
    } else {
      key = listed.name.substr(0, listed.name.size() - 5);  // less ".json"
    }
    out.assign(std::move(key), std::move(event));
  }
  return out;
}

core::json Veltran::_load_phase4_knowledge() const {
  return list_from_store(phase4_path_ / "knowledge.db",
                         [](ormatel::SQLiteOrmatel& store) { return store.list_knowledge(std::string("local")); });
}

core::json Veltran::_load_phase4_patterns(const std::optional<std::string>& scope) const {
  return list_from_store(phase4_path_ / "knowledge.db",
                         [&](ormatel::SQLiteOrmatel& store) { return store.list_patterns(scope); });
}

}  // namespace veltran
