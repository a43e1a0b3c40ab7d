// The phases agree on every record they hand on, as a property of the record
// tables (workdir/record_rules.h): for every key a table holds, a value of any
// kind in a record that a later phase reads either passes every phase or
// stops the run before phase 4 counts it, with nothing written. The cases
// come from the tables alone, so a row added later is covered with no edit
// here.
//
// - Events: each row of EVENT_RULES, in an event that a significant signal
//   cites (of each family whose evidence the rows name, and stray copies of
//   such an event that phase 2 passes over but phase 5 reads), given each
//   kind of value and removed; then phases 2 to 5 as `tavren run` runs them.
//   The run completes, or fails before phase 4 commits with every phase's
//   files and the knowledge base as they were; it never fails after phase 4
//   has committed (exit code 3).
// - Signals and explanations: each row of SIGNAL_RULES and EXPLANATION_RULES,
//   changed between phases 3 and 4 in a significant and a quiet signal of each
//   signal file and in an explanation a significant signal looks up, and
//   signal files of the wrong shape: when phase 4 succeeds, phase 5 does too;
//   when it fails, it changed nothing. Phases 3 and 5 alone take the changed
//   signals as phase 4 does, or refuse them with its line: a signal rule
//   refuses a signal where its file is read, in every phase alike.
//
// Each value of each row goes to one of the records the row is for, in turn,
// so that every row meets every value and every record it is for at a cost
// CI keeps; TAVREN_RECORD_RULES_ALL=1 puts every value in every such record.
// The phases run in this process, as cli/main.cc runs them, on copies of a
// small work directory made here; the cases are spread over shards that
// ctest runs side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/json.h"
#include "core/printable.h"
#include "core/record.h"
#include "dravik/dravik.h"
#include "quelmor/quelmor.h"
#include "sondrel/sondrel.h"
#include "tavren_test/temp_dir.h"
#include "veltran/veltran.h"
#include "workdir/events.h"
#include "workdir/families.h"
#include "workdir/record_rules.h"
#include "workdir_check.h"


namespace tavren_test {
namespace {

namespace fs = std::filesystem;
using core::json;
using workdir::Applies;
using workdir::KeyRule;
using workdir::RecordRules;

// The fixture's events are judged against small baselines: five events of
// each family, the fourth far from the three before it.
constexpr int kWindowSize = 5;
constexpr int kMinBaseline = 3;
// The earlier run whose files a case starts from had a window one longer:
// with at most four earlier events it judges alike, but every signal file a
// case's phase 2 writes differs from the one it replaces, so a phase 2 that
// fails after writing some of them shows.
constexpr int kEarlierWindowSize = kWindowSize + 1;

// ---- Values and places.

// A value a case puts at a key, or the key removed (no value).
struct Variant {
  std::string name;
  std::optional<json> value;
};

// One value of each JSON kind, the empty forms too, a text that strict JSON
// readers refuse, and the key removed.
const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = {
      {"null", json(nullptr)},
      {"an integer (7)", json(7)},
      {"a floating-point number (2.5)", json(2.5)},
      {"a text (\"x\")", json("x")},
      // A lone surrogate escape, as the JSON reader keeps it: a low one, which
      // the readers of signals shaped as phase 2 writes them take too.
      {"a text holding a lone surrogate (\"x\\udc00\")", json("x\xed\xb0\x80")},
      {"a non-empty list ([1])", json::array({1})},
      {"a non-empty map ({\"x\": 1})", json::object({{"x", 1}})},
      {"true", json(true)},
      {"the empty text", json("")},
      {"the empty list", json::array()},
      {"the empty map", json::object()},
      {"false", json(false)},
      {"the integer 0", json(0)},
      {"removed", std::nullopt},
  };
  return all;
}

bool empty_value(const json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         ((v.is_string() || v.is_array() || v.is_object()) && v.empty());
}

// Whether strict JSON readers take `v`: anything but a text they refuse.
bool strict_value(const json& v) { return !v.is_string() || core::strict_text(v.get_ref<const std::string&>()); }

// Whether `variant` changes the kind of `current` (nullptr: the key is
// missing): a value of another kind, or of the same kind but empty where the
// current one is not (or the other way round), or a text that strict JSON
// readers refuse where they take the current one; removal of a present key.
bool changes_kind(const Variant& variant, const json* current) {
  if (!variant.value) return current != nullptr;
  if (current == nullptr) return true;
  return core::kind_of(*variant.value) != core::kind_of(*current) ||
         empty_value(*variant.value) != empty_value(*current) ||
         strict_value(*variant.value) != strict_value(*current);
}

// One step of a rule's path: a key, and whether it is a list whose elements
// the rest of the path is about ("cases[]").
struct Step {
  std::string key;
  bool each;
};

std::vector<Step> steps_of(std::string_view path) {
  std::vector<Step> steps;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    std::string_view part = path.substr(start, dot - start);
    const bool each = part.size() >= 2 && part.substr(part.size() - 2) == "[]";
    if (each) part.remove_suffix(2);
    steps.push_back({std::string(part), each});
    start = dot + 1;
  }
  return steps;
}

// The value at `path` of `record`, through the first element of each list on
// the way; nullptr when there is none.
const json* value_at(const json& record, std::string_view path) {
  const json* at = &record;
  for (const Step& step : steps_of(path)) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(step.key);
    if (found == at->end()) return nullptr;
    at = &*found;
    if (step.each) {
      if (!at->is_array() || at->empty()) return nullptr;
      at = &(*at)[0];
    }
  }
  return at;
}

// Puts `value` at `path` of `record`, or removes what is there: the first
// element of each list on the way, made (with the maps on the way) where the
// record has none.
void put_at(json& record, std::string_view path, const std::optional<json>& value) {
  const std::vector<Step> steps = steps_of(path);
  json* at = &record;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const bool last = i + 1 == steps.size();
    if (!at->is_object()) *at = json::object();
    if (last && !step.each) {
      if (value) {
        (*at)[step.key] = *value;
      } else {
        at->erase(step.key);
      }
      return;
    }
    json& next = (*at)[step.key];
    if (!step.each) {
      at = &next;
      continue;
    }
    if (!next.is_array()) next = json::array();
    if (last) {
      if (!value) {
        if (!next.empty()) next.erase(next.begin());
      } else if (next.empty()) {
        next.push_back(*value);
      } else {
        next[0] = *value;
      }
      return;
    }
    if (next.empty()) next.push_back(json::object());
    at = &next[0];
  }
}

std::string kinds_text(workdir::Kinds kinds) {
  static const std::pair<workdir::Kinds, const char*> kNames[] = {
      {workdir::kNull, "null"},  {workdir::kBoolean, "boolean"}, {workdir::kInteger, "integer"},
      {workdir::kFloat, "float"}, {workdir::kText, "text"},      {workdir::kList, "list"},
      {workdir::kMap, "map"},    {workdir::kEmpty, "empty"}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if (kinds & bit) text += (text.empty() ? "" : "|") + std::string(name);
  }
  return text;
}

const char* applies_text(Applies applies) {
  switch (applies) {
    case Applies::kEvery:
      return "every";
    case Applies::kCommit:
      return "commits";
    case Applies::kNotCommit:
      return "non-commits";
    case Applies::kSourceType:
      return "source_type";
    case Applies::kEvidence:
      return "evidence";
  }
  return "?";
}

// How a failure names a row: "EVENT_RULES row 7 'payload.cases[].name'
// (kinds text, evidence testing)".
std::string row_name(const char* table, std::size_t index, const KeyRule& rule) {
  std::string text = std::string(table) + " row " + std::to_string(index + 1) + " '" + std::string(rule.path) +
                     "' (" + kinds_text(rule.kinds) + (rule.required ? ", required" : "") + ", " +
                     applies_text(rule.applies);
  if (!rule.of.empty()) text += " " + std::string(rule.of);
  return text + ")";
}

// ---- The pipeline, as `tavren run` runs it.

// How a run ended, in the driver's exit codes: 0, 1 (failed before phase 4
// committed), 3 (failed after it).
struct Ending {
  int code = 0;
  std::string phase;  // the phase that failed
  std::string error;
};

// "exit 3 in phase 5: DIR/events/a.json (event 'a'): ...", the work
// directory `dir` shown as DIR.
std::string describe(const Ending& e, const fs::path& dir = {}) {
  if (e.code == 0) return "exit 0";
  std::string error = e.error;
  const std::string place = dir.string();
  for (std::size_t at; !place.empty() && (at = error.find(place)) != std::string::npos;) {
    error.replace(at, place.size(), "DIR");
  }
  return "exit " + std::to_string(e.code) + " in " + e.phase + ": " + core::printable(error);
}

// Phase 4 and its closing: counted is set once its run has committed.
void run_phase4(const fs::path& dir, bool& counted) {
  sondrel::Sondrel engine(dir);
  const json result = engine.run();
  counted = result["status"] != "no_signals";
  engine.close();
}

// Phases 2 to 5 on `dir` as `tavren run` runs them (a phase 2 that writes
// no signal ends the run), or, without `from_phase2`, phases 4 and 5 on the
// signals and explanations that lie there.
Ending run_phases(const fs::path& dir, bool from_phase2, int window_size = kWindowSize) {
  Ending ending;
  bool counted = false;
  try {
    if (from_phase2) {
      ending.phase = "phase 2";
      quelmor::Quelmor phase2(dir, window_size, kMinBaseline);
      std::size_t signals = 0;
      for (const auto& [family, list] : phase2.run_all()) signals += list.size();
      if (signals == 0) return {};
      ending.phase = "phase 3";
      dravik::Dravik(dir).run();
    }
    ending.phase = "phase 4";
    run_phase4(dir, counted);
    ending.phase = "phase 5";
    veltran::Veltran(dir).run();
    return {};
  } catch (const sondrel::RunCountedError& e) {
    ending.code = 3;
    ending.error = e.what();
  } catch (const std::exception& e) {
    ending.code = counted ? 3 : 1;
    ending.error = e.what();
  }
  return ending;
}

// What a run must leave as it was when it fails before its commit: the
// files of every phase, the knowledge base among them, and the write-ahead
// log beside it, which holds what was committed but not yet written into it.
Files snapshot(const fs::path& dir) {
  Files files = output_files(dir);
  for (const char* side : {"knowledge.db-wal", "knowledge.db-journal"}) {
    const fs::path path = dir / "phase4" / side;
    if (fs::exists(path) && fs::file_size(path) > 0) files["phase4/" + std::string(side)] = core::read_file(path);
  }
  return files;
}

// What the failed run changed; empty when nothing.
std::vector<std::string> changes_since(const Files& before, const fs::path& dir) {
  std::vector<std::string> changed = changed_files(before, snapshot(dir));
  for (std::string& problem : leftovers(dir)) changed.push_back(std::move(problem));
  return changed;
}

// ---- The fixture.

// The level of event `i` of a family: three close values, one far above
// them, one back among them.
double level(int i) {
  static const double kLevels[] = {10, 12, 11, 40, 11};
  return kLevels[i];
}

std::string time_of(int i, int minute) {
  char text[32];
  std::snprintf(text, sizeof text, "2024-05-0%dT10:%02d:00Z", i + 1, minute);
  return text;
}

std::string sha(int i) { return std::string(40, static_cast<char>('a' + i)); }

// Five events of each of the ten families, one commit a day with the events
// it triggered, each holding what its family's metrics and the later phases
// read: small, so that a case costs little.
std::vector<json> fixture_events() {
  std::vector<json> events;
  for (int i = 0; i < 5; ++i) {
    const double x = level(i);
    const auto n = static_cast<std::int64_t>(x);
    const json trigger = {{"commit_sha", sha(i)}, {"commit_message", "change " + std::to_string(i)}};
    auto add = [&](const char* family, const char* type, int minute, json payload) {
      events.push_back({{"event_id", std::string(family) + "-" + std::to_string(i)},
                        {"source_family", family},
                        {"source_type", type},
                        {"observed_at", time_of(i, minute)},
                        {"payload", std::move(payload)}});
    };
    json files = json::array();
    for (std::int64_t k = 0; k < n / 4 + 1; ++k) {
      files.push_back("src/m" + std::to_string(k % (i == 3 ? 7 : 2)) + "/f" + std::to_string(k) + ".py");
    }
    add("version_control", "git", 0,
        {{"commit_hash", sha(i)},
         {"message", "change " + std::to_string(i)},
         {"author", "dev" + std::to_string(i % 2)},
         {"committed_at", time_of(i, 0)},
         {"authored_at", time_of(i, 0)},
         {"files", files}});
    events.back()["attestation"] = {{"commit_hash", sha(i)}};
    add("ci", "github_actions", 5,
        {{"conclusion", "success"},
         {"timing", {{"created_at", time_of(i, 1)}, {"started_at", time_of(i, 2)}, {"duration_seconds", 10 * x}}},
         {"trigger", trigger}});
    add("testing", "junit_xml", 6,
        {{"summary", {{"total", 10 * n}, {"failed", n / 10}, {"skipped", n / 5}}},
         {"execution", {{"duration_seconds", 3 * x}}},
         {"cases", {{{"name", "test_a"}, {"status", "passed"}}, {{"name", "test_b"}, {"status", "failed"}}}},
         {"trigger", trigger}});
    add("coverage", "coverage_xml", 7, {{"line_rate", 1 - x / 50}, {"branch_rate", 1 - x / 45}, {"trigger", trigger}});
    add("dependency", "pip", 8,
        {{"ecosystem", "pip"},
         {"snapshot", {{"total_count", 5 * n}, {"max_depth", 2}}},
         {"dependencies",
          {{{"name", "requests"}, {"version", "2.31.0"}, {"direct", true}},
           {{"name", "idna"}, {"version", "3.4"}, {"direct", false}}}},
         {"trigger", trigger}});
    add("schema", "openapi", 9,
        {{"structure", {{"endpoint_count", 2 * n}, {"type_count", n}, {"field_count", 4 * n}}},
         {"diff", {{"endpoints_added", n / 10}, {"fields_added", n / 5}}},
         {"trigger", trigger}});
    add("deployment", "github_releases", 20,
        {{"is_prerelease", false},
         {"asset_count", n / 2},
         {"timing",
          {{"initiated_at", time_of(i, 10)}, {"completed_at", time_of(i, 15)}, {"since_previous_seconds", 360 * x}}},
         {"trigger", trigger}});
    add("config", "terraform", 11,
        {{"structure", {{"resource_count", 3 * n}, {"resource_types", n / 2}}},
         {"diff", {{"resources_added", n / 5}, {"resources_modified", n / 10}}},
         {"trigger", trigger}});
    add("security", "trivy", 12,
        {{"summary", {{"total", n}, {"critical", n / 10}}},
         {"findings",
          {{{"id", "CVE-2024-0001"}, {"package", "openssl"}, {"severity", "critical"}, {"fixed_version", "3.0.2"}},
           {{"id", "CVE-2024-0002"}, {"package", "zlib"}, {"severity", "low"}, {"fixed_version", ""}}}},
         {"trigger", trigger}});
    add("error_tracking", "sentry", 30,
        {{"stats", {{"event_count", 2 * n}, {"user_count", n}}}, {"is_unhandled", false}, {"trigger", trigger}});
  }
  return events;
}

// A record that cases change, where it lies: an event (one that a
// significant signal cites, or a stray copy of one), or an element of a
// signal file or of explanations.json.
struct Target {
  std::string label;  // how a failure names it
  std::string file;   // under the work directory: "events/ci-3.json", "phase2/ci_signals.json"
  json record;        // as it lies there (for a list file: the element)
  std::size_t index = 0;  // the element, in a list file
  bool stray = false;     // an event file that the work directory does not hold
};

// The records of one kind that cases change, in groups that a case changes
// together (the significant and the quiet signal of one signal file), and
// the clean work directory they lie in: its events and a good run of every
// phase.
struct Targets {
  fs::path dir;
  std::vector<std::vector<Target>> groups;
};

struct Fixture {
  TempDir root{"record_rules_fixture"};
  Targets events;        // of the families whose events the rows of EVENT_RULES need
  Targets signals;       // of all ten families, as the other two below
  Targets explanations;
  std::string problem;   // why the fixture is unfit, when it is
};

// Which family phase 5 takes an event's evidence by, as a text.
std::string evidence_of(const json& event) {
  const json& family = workdir::evidence_family(event);
  return family.is_string() ? family.get<std::string>() : family.dump();
}

std::string text_at(const json& record, std::string_view key) {
  const json* v = value_at(record, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The events that the rows of EVENT_RULES are for, which cases must find
// among the cited events: a commit, an event of each source_type and of each
// evidence family the rows name.
struct Need {
  std::string what;  // "a commit", "source_type github_actions", "evidence testing"
  std::function<bool(const json&)> fits;
};

std::vector<Need> needs_of_event_rules() {
  std::vector<Need> needs;
  std::set<std::string> seen;
  auto add = [&](std::string what, std::function<bool(const json&)> fits) {
    if (seen.insert(what).second) needs.push_back({std::move(what), std::move(fits)});
  };
  for (const KeyRule& rule : workdir::EVENT_RULES.keys) {
    const std::string of(rule.of);
    switch (rule.applies) {
      case Applies::kCommit:
        add("a commit", [](const json& e) { return text_at(e, "source_type") == "git"; });
        break;
      case Applies::kSourceType:
        add("source_type " + of, [of](const json& e) { return text_at(e, "source_type") == of; });
        break;
      case Applies::kEvidence:
        add("evidence " + of, [of](const json& e) { return evidence_of(e) == of; });
        break;
      case Applies::kEvery:
      case Applies::kNotCommit:
        break;
    }
  }
  return needs;
}

// The evidence families the rows name: phase 5 reads stray copies as those.
std::vector<std::string> evidence_families() {
  std::vector<std::string> families;
  for (const KeyRule& rule : workdir::EVENT_RULES.keys) {
    const std::string of(rule.of);
    if (rule.applies == Applies::kEvidence && std::find(families.begin(), families.end(), of) == families.end()) {
      families.push_back(of);
    }
  }
  return families;
}

// Writes `events` into a new work directory `dir` and runs every phase on it.
std::string make_workdir(const fs::path& dir, const std::vector<json>& events) {
  fs::create_directories(dir / "events");
  for (const json& event : events) {
    core::write_file_atomic(dir / "events" / (event["event_id"].get<std::string>() + ".json"),
                            core::to_indented(event));
  }
  const Ending first = run_phases(dir, true, kEarlierWindowSize);
  return first.code == 0 ? "" : "the clean work directory " + dir.string() + " does not run: " + describe(first);
}

// The significant signals of `dir`, by the rule phase 5 keeps them by, in
// SIGNAL_FILES order: the file and element of each.
std::vector<std::pair<std::string, std::size_t>> significant_signals(const fs::path& dir) {
  std::vector<std::pair<std::string, std::size_t>> found;
  const veltran::Veltran phase5(dir);
  for (const workdir::SignalFamily& family : workdir::SIGNAL_FAMILIES) {
    const std::string file = "phase2/" + std::string(family.signal_file);
    if (!fs::exists(dir / file)) continue;
    const json signals = core::read_json_file(dir / file);
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (!phase5._filter_significant(json::array({signals[i]})).empty()) found.emplace_back(file, i);
    }
  }
  return found;
}

// The events of `dir` that a significant signal cites, each labelled with
// the first signal that cites it.
std::vector<Target> cited_events(const fs::path& dir) {
  std::map<std::string, std::string> cited;  // event_ref -> "family/metric"
  for (const auto& [file, index] : significant_signals(dir)) {
    const json signal = core::read_json_file(dir / file)[index];
    cited.emplace(text_at(signal, "event_ref"), text_at(signal, "engine_id") + "/" + text_at(signal, "metric"));
  }
  std::vector<Target> events;
  for (const fs::path& path : workdir::list_event_files(dir / "events")) {
    json event = core::read_json_file(path);
    const auto by = cited.find(text_at(event, "event_id"));
    if (by == cited.end()) continue;
    events.push_back({text_at(event, "source_type") + " event " + text_at(event, "event_id") + " (evidence " +
                          evidence_of(event) + ", cited by " + by->second + ")",
                      "events/" + path.filename().string(), std::move(event)});
  }
  return events;
}

// The events cases change: one cited event for each need of the rows, and
// stray copies of those whose evidence the rows name. "" or what is missing.
std::string choose_events(const std::vector<Target>& cited, std::vector<Target>& chosen) {
  std::string missing;
  for (const Need& need : needs_of_event_rules()) {
    const auto found =
        std::find_if(cited.begin(), cited.end(), [&](const Target& t) { return need.fits(t.record); });
    if (found == cited.end()) {
      missing += (missing.empty() ? "" : ", ") + need.what;
    } else if (std::none_of(chosen.begin(), chosen.end(), [&](const Target& t) { return t.file == found->file; })) {
      chosen.push_back(*found);
    }
  }
  if (!missing.empty()) {
    std::string all;
    for (const Target& t : cited) all += "\n  " + t.label;
    return "no significant signal cites an event for: " + missing + "; the cited events:" + all;
  }
  const std::vector<Target> originals = chosen;
  int strays = 0;
  auto add_stray = [&](const Target& of, const std::optional<std::string>& family, const std::string& type) {
    Target copy = of;
    if (family) {
      copy.record["source_family"] = *family;
    } else {
      copy.record.erase("source_family");
    }
    copy.record["source_type"] = type;
    // After every other event file in name order, so phase 5 keeps this one
    // under the event's id.
    copy.file = "events/zz-stray-" + std::to_string(++strays) + ".json";
    copy.label = "stray copy " + copy.file + " (" +
                 (family ? "source_family " + *family : std::string("no source_family")) + ", source_type " +
                 type + ") of the " + of.label;
    copy.stray = true;
    chosen.push_back(std::move(copy));
  };
  for (const std::string& family : evidence_families()) {
    const auto of = std::find_if(originals.begin(), originals.end(),
                                 [&](const Target& t) { return evidence_of(t.record) == family; });
    if (of == originals.end()) continue;
    add_stray(*of, std::nullopt, family);
    if (family == "version_control") add_stray(*of, family, "Git");
  }
  return {};
}

// The element labels of list files.
std::string element_label(const std::string& file, std::size_t index) {
  return "element " + std::to_string(index + 1) + " of " + file;
}

std::unique_ptr<Fixture> make_fixture() {
  auto f = std::make_unique<Fixture>();
  const std::vector<json> events = fixture_events();
  f->signals.dir = f->explanations.dir = f->root.path() / "all";
  f->problem = make_workdir(f->signals.dir, events);
  if (!f->problem.empty()) return f;
  const fs::path& all = f->signals.dir;

  // The events: in a work directory of the families of the events the rows
  // need alone, which costs each case less.
  std::vector<Target> chosen;
  f->problem = choose_events(cited_events(all), chosen);
  if (!f->problem.empty()) return f;
  std::set<std::string> families;
  for (const Target& t : chosen) families.insert(text_at(t.record, "source_family"));
  std::vector<json> kept;
  for (const json& event : events) {
    if (families.count(text_at(event, "source_family"))) kept.push_back(event);
  }
  f->events.dir = f->root.path() / "events";
  f->problem = make_workdir(f->events.dir, kept);
  if (!f->problem.empty()) return f;
  chosen.clear();
  f->problem = choose_events(cited_events(f->events.dir), chosen);
  if (!f->problem.empty()) return f;
  for (Target& t : chosen) f->events.groups.push_back({std::move(t)});

  // The signals: a significant and a quiet one of each signal file, and the
  // explanation the significant one looks up by its own key.
  const veltran::Veltran phase5(all);
  const json explanations = core::read_json_file(all / "phase3" / "explanations.json");
  const std::vector<std::pair<std::string, std::size_t>> significant = significant_signals(all);
  for (const workdir::SignalFamily& family : workdir::SIGNAL_FAMILIES) {
    const std::string file = "phase2/" + std::string(family.signal_file);
    if (!fs::exists(all / file)) {
      f->problem = "the fixture has no " + file;
      return f;
    }
    const json signals = core::read_json_file(all / file);
    const auto first = std::find_if(significant.begin(), significant.end(),
                                    [&](const auto& s) { return s.first == file; });
    std::optional<std::size_t> quiet;
    for (std::size_t i = 0; i < signals.size() && !quiet; ++i) {
      if (phase5._filter_significant(json::array({signals[i]})).empty()) quiet = i;
    }
    if (first == significant.end() || !quiet) {
      f->problem = file + " holds no significant signal or no quiet one";
      return f;
    }
    const json& s = signals[first->second];
    f->signals.groups.emplace_back();
    for (const std::size_t index : {first->second, *quiet}) {
      const json& signal = signals[index];
      f->signals.groups.back().push_back({std::string(index == first->second ? "significant " : "quiet ") +
                                        text_at(signal, "metric") + " signal of " + text_at(signal, "event_ref") +
                                        " (" + element_label(file, index) + ")",
                                    file, signal, index});
    }
    std::optional<std::size_t> looked_up;
    for (std::size_t i = 0; i < explanations.size(); ++i) {
      const json& x = explanations[i];
      if (x["signal_ref"] == s["event_ref"] && x["engine_id"] == s["engine_id"] &&
          text_at(x, "details.metric") == s["metric"]) {
        looked_up = i;
      }
    }
    if (!looked_up) {
      f->problem = "no explanation for the significant signal " + s.dump();
      return f;
    }
    f->explanations.groups.push_back({{"explanation of the significant " + text_at(s, "metric") +
                                           " signal of " + text_at(s, "event_ref") + " (" +
                                           element_label("phase3/explanations.json", *looked_up) + ")",
                                       "phase3/explanations.json", explanations[*looked_up], *looked_up}});
  }
  return f;
}

const Fixture& fixture() {
  static const std::unique_ptr<Fixture> made = make_fixture();
  return *made;
}

// ---- The cases.

struct Case {
  std::string name;                            // what it changed, as its failure says
  const fs::path* base;                        // the clean work directory it starts from
  std::function<void(const fs::path&)> change;  // makes the change in the copy
  bool whole_run;  // phases 2 to 5; else phases 4 and 5 on what phases 2 and 3 left
  // Starts without phase4/ (no knowledge base): a phase 4 that fails must not
  // leave one it made.
  bool fresh = false;
  // Changes a signal file: phases 3 and 5 alone take it as phase 4 does, or
  // refuse it with phase 4's line.
  bool signals = false;
  // The row refuses what the case puts there: the run stops before phase 4
  // counts it.
  bool refused = false;
};

// Whether every case is wanted: each value in each record a row is for.
// Otherwise each value of each row goes to one of those records, in turn, so
// that every row meets every value and every record it is for at a cost CI
// keeps (TAVREN_RECORD_RULES_ALL=1 asks for all).
bool every_case() {
  const char* all = std::getenv("TAVREN_RECORD_RULES_ALL");
  return all != nullptr && std::string_view(all) == "1";
}

// Puts `record` whole in place of the target in the work directory `dir`.
void write_target(const fs::path& dir, const Target& target, const json& record) {
  if (target.file.rfind("events/", 0) == 0) {
    core::write_file_atomic(dir / target.file, core::to_indented(record));
    return;
  }
  json list = core::read_json_file(dir / target.file);
  list[target.index] = record;
  core::write_file_atomic(dir / target.file, core::to_indented(list));
}

// Whether `rule` refuses what `variant` puts at its place.
bool row_refuses(const KeyRule& rule, const Variant& variant) {
  if (!variant.value) return rule.required;
  return !workdir::takes(rule.kinds, *variant.value) || (rule.strict_text && !strict_value(*variant.value));
}

// The cases of one table: each row, each value that changes the kind of
// what lies at the row's place, in the groups of targets the row is for (by
// their first target).
std::vector<Case> table_cases(const char* table_name, const RecordRules& table, const Targets& targets,
                              bool whole_run, std::string& uncovered) {
  std::vector<Case> cases;
  // Two rows of one key for one record (a commit's files, read for its
  // commit and for its evidence) make the same cases: the first row names them.
  std::set<std::tuple<std::string_view, const Target*, std::string>> made;
  for (std::size_t r = 0; r < table.keys.size(); ++r) {
    const KeyRule& rule = table.keys[r];
    const std::string path(rule.path);
    const bool applies = std::any_of(targets.groups.begin(), targets.groups.end(), [&](const auto& group) {
      return workdir::rule_applies(rule, group.front().record);
    });
    if (!applies) uncovered += "\n  " + row_name(table_name, r, rule);
    for (std::size_t v = 0; v < variants().size(); ++v) {
      const Variant& variant = variants()[v];
      std::vector<const std::vector<Target>*> eligible;
      for (const std::vector<Target>& group : targets.groups) {
        const Target& first = group.front();
        if (workdir::rule_applies(rule, first.record) && changes_kind(variant, value_at(first.record, path)) &&
            !made.count({rule.path, &first, variant.name})) {
          eligible.push_back(&group);
        }
      }
      for (std::size_t g = 0; g < eligible.size(); ++g) {
        // In turn: the row's offset keeps one value from always meeting the
        // same kind of record.
        if (!every_case() && g != (v + r) % eligible.size()) continue;
        const std::vector<Target>& group = *eligible[g];
        made.emplace(rule.path, &group.front(), variant.name);
        std::string where;
        for (const Target& t : group) where += (where.empty() ? "" : " and the ") + t.label;
        cases.push_back({row_name(table_name, r, rule) + " as " + variant.name + " in the " + where, &targets.dir,
                         [&group, path, &variant](const fs::path& dir) {
                           for (const Target& t : group) {
                             json changed = t.record;
                             put_at(changed, path, variant.value);
                             write_target(dir, t, changed);
                           }
                         },
                         whole_run});
        cases.back().refused = row_refuses(rule, variant);
      }
    }
  }
  return cases;
}

// The clean work directory, and a clean stray copy alone: each must run, or
// the cases that change them prove nothing.
std::vector<Case> baselines(const Fixture& f) {
  std::vector<Case> cases;
  cases.push_back({"the unchanged work directory", &f.events.dir, [](const fs::path&) {}, true});
  for (const std::vector<Target>& group : f.events.groups) {
    const Target& target = group.front();
    if (!target.stray) continue;
    cases.push_back({"the unchanged " + target.label, &f.events.dir,
                     [&target](const fs::path& dir) { write_target(dir, target, target.record); }, true});
  }
  return cases;
}

// Each signal file, and explanations.json, holding JSON that is no list.
std::vector<Case> shape_cases(const Fixture& f) {
  std::vector<Case> cases;
  std::vector<std::string> files;
  for (const workdir::SignalFamily& family : workdir::SIGNAL_FAMILIES) {
    files.push_back("phase2/" + std::string(family.signal_file));
  }
  files.push_back("phase3/explanations.json");
  for (const std::string& file : files) {
    for (const char* text : {"{}", "\"\"", "[5]"}) {
      cases.push_back({file + " holding " + text, &f.signals.dir,
                       [file, text](const fs::path& dir) { core::write_file_atomic(dir / file, text); }, false});
    }
  }
  return cases;
}

// Every case, and the rows that none is for (a row for records the fixture
// does not hold), one a line.
struct AllCases {
  std::vector<Case> cases;
  std::string uncovered;
};

const AllCases& all_cases() {
  static const AllCases all = [] {
    const Fixture& f = fixture();
    AllCases made;
    if (!f.problem.empty()) return made;
    std::vector<Case> signals = table_cases("SIGNAL_RULES", workdir::SIGNAL_RULES, f.signals, false, made.uncovered);
    for (Case& c : signals) c.signals = true;
    for (std::vector<Case> part :
         {baselines(f), table_cases("EVENT_RULES", workdir::EVENT_RULES, f.events, true, made.uncovered),
          std::move(signals),
          table_cases("EXPLANATION_RULES", workdir::EXPLANATION_RULES, f.explanations, false, made.uncovered),
          shape_cases(f)}) {
      for (Case& c : part) made.cases.push_back(std::move(c));
    }
    for (std::size_t i = 1; i < made.cases.size(); i += 2) {
      made.cases[i].fresh = true;
      made.cases[i].name += " (with no knowledge base before)";
    }
    return made;
  }();
  return all;
}

// Where phases 3 and 5, each run alone on the signal files that phase 4 met
// in `dir` (`ending`), do otherwise than phase 4: a signal rule refuses a
// signal where its file is read, so each phase takes the files as phase 4
// does or refuses them with its line. "" when they agree.
std::string disagreement(const fs::path& dir, const Ending& ending) {
  const std::string phase4 = ending.code == 0 ? "" : ending.error;
  std::string found;
  auto alone = [&](const char* phase, const std::function<void()>& run) {
    std::string error;
    try {
      run();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error == phase4) return;
    found += std::string(found.empty() ? "" : "; ") + phase + " alone " +
             (error.empty() ? "takes them" : "fails: " + core::printable(error));
  };
  // After a run that completes, phase 5 has read them already.
  if (ending.code != 0) alone("phase 5", [&] { veltran::Veltran(dir).run(); });
  alone("phase 3", [&] { dravik::Dravik(dir).run(); });
  return found;
}

// Runs one case on a fresh copy of its work directory at `work`: the
// failure, or "" when the property holds.
std::string run_case(const Case& c, const fs::path& work) {
  fs::remove_all(work);
  fs::copy(*c.base, work, fs::copy_options::recursive);
  if (c.fresh) fs::remove_all(work / "phase4");
  c.change(work);
  const Files before = snapshot(work);
  const Ending ending = run_phases(work, c.whole_run);
  if (ending.code == 3) return "phase 4 committed, then " + describe(ending, work);
  // A run that completes may change what it likes, but leaves no temporary file.
  std::vector<std::string> problems = ending.code == 0 ? leftovers(work) : changes_since(before, work);
  if (c.refused && ending.code == 0) problems.push_back("the row refuses the value, yet every phase took it");
  if (c.signals) {
    if (std::string other = disagreement(work, ending); !other.empty()) problems.push_back(std::move(other));
  }
  if (problems.empty()) return {};
  std::string text = describe(ending, work) + ", leaving:";
  for (const std::string& p : problems) text += " " + p + ";";
  return text;
}

// How many processes the cases are spread over, each a test of its own that
// ctest runs beside the others.
constexpr int kShards = 10;

class RecordRulesProperty : public ::testing::TestWithParam<int> {};

TEST_P(RecordRulesProperty, EveryValueOfEveryRowPassesEveryPhaseOrStopsTheRunBeforeItCounts) {
  core::set_clock([] { return core::TimePoint{std::chrono::seconds(1772443800)}; });
  const Fixture& f = fixture();
  ASSERT_EQ(f.problem, "") << "the fixture is unfit for these cases";
  ASSERT_EQ(all_cases().uncovered, "") << "rows that no record of the fixture is for";
  const std::vector<Case>& cases = all_cases().cases;
  ASSERT_FALSE(cases.empty());
  const TempDir scratch;
  const int shard = GetParam();
  for (std::size_t i = static_cast<std::size_t>(shard); i < cases.size(); i += kShards) {
    const std::string failure = run_case(cases[i], scratch.path() / "work");
    if (!failure.empty()) {
      ADD_FAILURE() << "case " << i + 1 << " of " << cases.size() << ": " << cases[i].name << ": " << failure;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RecordRulesProperty, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tavren_test
