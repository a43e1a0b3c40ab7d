#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/numfmt.h"
#include "core/truthy.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace {

using values::get_or;
using values::map_or_empty;
using values::required;

const core::json kEmptyText = "";
const core::json kEmptyList = core::json::array();
const core::json kUnknown = "unknown";

constexpr std::size_t kMaxCommits = 20;
constexpr std::size_t kMaxFiles = 50;
constexpr std::size_t kMaxTests = 30;
constexpr std::size_t kMaxDependencies = 30;
constexpr std::size_t kMaxTimeline = 50;

const core::json& list_or_empty(const core::json& map, const char* key, const std::string& what) {
  auto it = map.find(key);
  if (it == map.end()) return kEmptyList;
  if (!it->is_array()) throw core::TypeError(what + "." + key + " must be a list, not " + it->type_name());
  return *it;
}

const core::json& element_map(const core::json& element, const char* list, const std::string& what) {
  if (!element.is_object()) {
    throw core::TypeError(what + ": every entry of '" + list + "' must be a map, not " + element.type_name());
  }
  return element;
}

double number_of(const core::json& value, const std::string& what) {
  if (!value.is_number()) throw core::TypeError(what + " must be a number, not " + value.type_name());
  return value.get<double>();
}

// "Files Changed: 12 (3.5 stddev above normal)".
std::string signal_line(const core::json& signal, const std::string& what) {
  const core::json& metric = required(signal, "metric", what);
  const double observed = number_of(required(signal, "observed", what), what + ": 'observed'");
  const core::json& deviation = map_or_empty(signal, "deviation", what + ": 'deviation'");
  const double measure = number_of(required(deviation, "measure", what + " deviation"), what + ": 'measure'");
  std::string line = metric.is_string() ? std::string(metric_label(metric.get_ref<const std::string&>()))
                                        : core::plain_text(metric);
  line += ": ";
  line += core::format_sig4(observed);
  line += " (";
  line += core::format_fixed(std::fabs(measure), 1);
  line += measure > 0 ? " stddev above normal)" : " stddev below normal)";
  return line;
}

// "Vulnerability CVE-1: critical in openssl".
std::string vulnerability_line(const core::json& finding) {
  std::string line = "Vulnerability ";
  line += core::plain_text(get_or(finding, "id", kUnknown));
  line += ": ";
  line += core::plain_text(get_or(finding, "severity", kEmptyText));
  line += " in ";
  line += core::plain_text(get_or(finding, "package", kEmptyText));
  return line;
}

// A timeline line before it is sorted, de-duplicated and cut: only the lines
// that survive become records.
struct Line {
  core::json time;
  const core::json* family;
  std::string event;
};

core::json timeline_entry(Line&& line) {
  core::json entry = core::json::object();
  entry["timestamp"] = std::move(line.time);
  entry["family"] = *line.family;
  entry["event"] = std::move(line.event);
  return entry;
}

const core::json kSecurity = "security";

// The event's source family, else its source type, else "unknown".
const core::json& event_family(const core::json& event) {
  auto it = event.find("source_family");
  if (it != event.end()) return *it;
  return get_or(event, "source_type", kUnknown);
}

}  // namespace

core::json Veltran::_collect_evidence(const core::json& significant_signals, const KeyedRecords& all_events,
                                     const EventNames* names) const {
  if (!significant_signals.is_array()) {
    throw core::TypeError(std::string("signals must be a list, not ") + significant_signals.type_name());
  }
  // Every record is checked as it is met, but the lists take only the first
  // records up to their caps; the timeline is cut after its sort.
  core::json commits = core::json::array();
  core::json files = core::json::array();
  core::json tests = core::json::array();
  core::json dependencies = core::json::array();
  std::vector<Line> timeline;
  std::unordered_set<std::string> seen_commits;
  std::unordered_set<std::string> seen_files;

  for (const core::json& signal : significant_signals) {
    const core::json& ref = get_or(signal, "event_ref", kEmptyText);
    if (!ref.is_string()) continue;  // the events are keyed by text
    const core::json* found = all_events.find(ref.get_ref<const std::string&>());
    if (found == nullptr || !core::truthy(*found)) continue;
    const core::json& event = *found;
    const std::string& key = ref.get_ref<const std::string&>();
    const std::string what = values::event_name(key, names);
    const core::json& family = event_family(event);
    const core::json& payload = map_or_empty(event, "payload", what + ": payload");
    const core::json time = values::event_time(event, what);
    timeline.push_back({time, &family, signal_line(signal, "signal of " + values::event_name(key, nullptr))});

    if (family == "version_control") {
      const core::json& attestation = map_or_empty(event, "attestation", what + ": attestation");
      const core::json& sha = get_or(attestation, "commit_hash", kEmptyText);
      if (!core::truthy(sha)) continue;
      if (!sha.is_string()) {
        throw core::TypeError(what + ": 'commit_hash' of the attestation must be a text, not " + sha.type_name());
      }
      const std::string& sha_text = sha.get_ref<const std::string&>();
      if (!seen_commits.insert(sha_text).second) continue;
      const core::json& paths = list_or_empty(payload, "files", what + ": payload");
      if (commits.size() < kMaxCommits) {
        core::json record = core::json::object();
        record["sha"] = sha;
        record["message"] = get_or(payload, "message", kEmptyText);
        record["author"] = get_or(payload, "author", kEmptyText);
        record["timestamp"] = time;
        record["files_changed"] = paths;
        commits.push_back(std::move(record));
      }
      for (const core::json& path : paths) {
        if (!path.is_string()) throw core::TypeError(what + ": a path of 'files' must be a text, not " + path.type_name());
        if (files.size() >= kMaxFiles || !seen_files.insert(path.get<std::string>()).second) continue;
        core::json file = core::json::object();
        file["path"] = path;
        file["change_type"] = "modified";
        file["first_seen_in"] = sha;
        files.push_back(std::move(file));
      }
    } else if (family == "testing") {
      const core::json& trigger = map_or_empty(payload, "trigger", what + ": payload.trigger");
      const core::json& since = get_or(trigger, "commit_sha", kEmptyText);
      for (const core::json& item : list_or_empty(payload, "cases", what + ": payload")) {
        const core::json& test = element_map(item, "cases", what);
        const core::json& status = get_or(test, "status", values::kNull);
        if ((status != "failed" && status != "errored") || tests.size() >= kMaxTests) continue;
        core::json record = core::json::object();
        record["name"] = get_or(test, "name", kUnknown);
        record["status_before"] = "passed";
        record["status_now"] = status;
        record["since_commit"] = since;
        tests.push_back(std::move(record));
      }
    } else if (family == "dependency") {
      for (const core::json& item : list_or_empty(payload, "dependencies", what + ": payload")) {
        const core::json& dependency = element_map(item, "dependencies", what);
        if (!core::truthy(get_or(dependency, "direct", values::kNull)) || dependencies.size() >= kMaxDependencies) {
          continue;
        }
        core::json record = core::json::object();
        record["name"] = get_or(dependency, "name", kEmptyText);
        record["change"] = "present";
        record["version"] = get_or(dependency, "version", kEmptyText);
        dependencies.push_back(std::move(record));
      }
    } else if (family == "security") {
      for (const core::json& item : list_or_empty(payload, "findings", what + ": payload")) {
        const core::json& finding = element_map(item, "findings", what);
        const core::json& severity = get_or(finding, "severity", values::kNull);
        if (severity != "critical" && severity != "high") continue;
        timeline.push_back({time, &kSecurity, vulnerability_line(finding)});
      }
    }
  }

  // Times compare as texts; a missing time cannot be placed.
  if (timeline.size() > 1) {
    for (const Line& line : timeline) {
      if (!line.time.is_string()) {
        throw core::TypeError("evidence timeline: an event time must be a text to be ordered, not " +
                              std::string(line.time.type_name()));
      }
    }
  }
  std::stable_sort(timeline.begin(), timeline.end(), [](const Line& a, const Line& b) {
    return a.time.get_ref<const std::string&>() < b.time.get_ref<const std::string&>();
  });
  core::json kept = core::json::array();
  std::unordered_set<std::string> seen_timeline;
  for (Line& line : timeline) {
    if (kept.size() >= kMaxTimeline) break;
    // Appended, not "s" + text: GCC 12 warns (-Wrestrict) on that form.
    std::string key;
    if (line.family->is_string()) {
      key = "s";
      key += line.family->get_ref<const std::string&>();
    } else {
      key = core::to_canonical(*line.family);
    }
    key += '\n';
    key += line.event;
    if (seen_timeline.insert(std::move(key)).second) kept.push_back(timeline_entry(std::move(line)));
  }

  core::json evidence = core::json::object();
  evidence["commits"] = std::move(commits);
  evidence["files_affected"] = std::move(files);
  evidence["tests_impacted"] = std::move(tests);
  evidence["dependencies_changed"] = std::move(dependencies);
  evidence["timeline"] = std::move(kept);
  return evidence;
}

}  // namespace veltran
