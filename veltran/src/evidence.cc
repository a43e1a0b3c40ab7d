#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/numfmt.h"
#include "core/record.h"
#include "core/truthy.h"
#include "values.h"
#include "veltran/veltran.h"
#include "workdir/event_commit.h"
#include "workdir/record_lists.h"
#include "workdir/record_rules.h"

namespace veltran {

namespace {


const core::json kEmptyText = "";
const core::json kEmptyList = core::json::array();
const core::json kUnknown = "unknown";

constexpr std::size_t kMaxCommits = 20;
constexpr std::size_t kMaxFiles = 50;
constexpr std::size_t kMaxTests = 30;
constexpr std::size_t kMaxDependencies = 30;
constexpr std::size_t kMaxTimeline = 50;

// The list under `key` of the payload of the event `what` names, empty when
// the key is missing.
const core::json& payload_list(const core::json& payload, const char* key, const std::string& what) {
  return core::as_list(core::value_or(payload, key, kEmptyList), [&] { return what + ": payload." + key; });
}

// An element of the payload's list `list`, which must be a map.
const core::json& element_map(const core::json& element, const char* list, const std::string& what) {
  return core::as_map(element, [&] { return what + ": every entry of '" + list + "'"; });
}

// "Files Changed: 12 (3.5 stddev above normal)".
std::string signal_line(const core::json& signal, const std::string& what) {
  const core::json& metric = core::required(signal, "metric", what);
  const double observed =
      core::as_number(core::required(signal, "observed", what), core::name_of_key(what, "observed"));
  const core::json& deviation = core::map_or_empty(signal, "deviation", what);
  const double measure = core::as_number(core::required(deviation, "measure", [&] { return what + ": deviation"; }),
                                         [&] { return what + ": deviation.measure"; });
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
  line += core::plain_text(core::value_or(finding, "id", kUnknown));
  line += ": ";
  line += core::plain_text(core::value_or(finding, "severity", kEmptyText));
  line += " in ";
  line += core::plain_text(core::value_or(finding, "package", kEmptyText));
  return line;
}

// A timeline line before it is sorted, de-duplicated and cut: only the lines
// that survive become records.
struct Line {
  core::json time;
  const core::json* family;
  std::string event;
  std::string_view key;  // of the event it is about, to name it in errors
};

core::json timeline_entry(Line&& line) {
  core::json entry = core::json::object();
  entry["timestamp"] = std::move(line.time);
  entry["family"] = *line.family;
  entry["event"] = std::move(line.event);
  return entry;
}

const core::json kSecurity = "security";

}  // namespace

core::json Veltran::_collect_evidence(const core::json& significant_signals, const KeyedRecords& all_events,
                                     const EventNames* names, const workdir::RecordPlaces* places) const {
  core::as_list(significant_signals, "signals");
  // Every record is checked as it is met, but the lists take only the first
  // records up to their caps; the timeline is cut after its sort.
  core::json commits = core::json::array();
  core::json files = core::json::array();
  core::json tests = core::json::array();
  core::json dependencies = core::json::array();
  std::vector<Line> timeline;
  std::unordered_set<std::string> seen_commits;
  std::unordered_set<std::string> seen_files;

  for (std::size_t i = 0; i < significant_signals.size(); ++i) {
    const core::json& signal = significant_signals[i];
    const core::json& ref = core::value_or(signal, "event_ref", kEmptyText);
    if (!ref.is_string()) continue;  // the events are keyed by text
    const core::json* found = all_events.find(ref.get_ref<const std::string&>());
    if (found == nullptr || !core::truthy(*found)) continue;
    const core::json& event = *found;
    const std::string& key = ref.get_ref<const std::string&>();
    const std::string what = values::event_name(key, names);
    const core::json& family = workdir::evidence_family(event);
    const core::json& payload =
        core::as_map(core::value_or(event, "payload", core::empty_map()), [&] { return what + ": payload"; });
    const core::json time = values::event_time(event, what);
    const std::string signal_what = places != nullptr && i < places->size()
                                        ? places->name(i)
                                        : "signal of " + values::event_name(key, nullptr);
    timeline.push_back({time, &family, signal_line(signal, signal_what), key});

    if (family == "version_control") {
      const core::json& attestation = core::as_map(core::value_or(event, "attestation", core::empty_map()),
                                                   [&] { return what + ": attestation"; });
      const core::json& sha = core::value_or(attestation, "commit_hash", kEmptyText);
      if (!core::truthy(sha)) continue;
      const std::string& sha_text =
          core::as_text(sha, [&] { return what + ": 'commit_hash' of the attestation"; });
      if (!seen_commits.insert(sha_text).second) continue;
      const core::json& paths = payload_list(payload, "files", what);
      if (commits.size() < kMaxCommits) {
        core::json record = core::json::object();
        record["sha"] = sha;
        record["message"] = core::value_or(payload, "message", kEmptyText);
        record["author"] = core::value_or(payload, "author", kEmptyText);
        record["timestamp"] = time;
        record["files_changed"] = paths;
        commits.push_back(std::move(record));
      }
      for (const core::json& path : paths) {
        core::as_text(path, [&] { return what + ": a path of 'files'"; });
        if (files.size() >= kMaxFiles || !seen_files.insert(path.get<std::string>()).second) continue;
        core::json file = core::json::object();
        file["path"] = path;
        file["change_type"] = "modified";
        file["first_seen_in"] = sha;
        files.push_back(std::move(file));
      }
    } else if (family == "testing") {
      const core::json& trigger =
          workdir::payload_trigger(payload, [&] { return what + ": payload.trigger"; });
      const core::json* trigger_commit = workdir::trigger_commit(trigger);
      const core::json& since = trigger_commit != nullptr ? *trigger_commit : kEmptyText;
      for (const core::json& item : payload_list(payload, "cases", what)) {
        const core::json& test = element_map(item, "cases", what);
        const core::json& status = core::value_or(test, "status", values::kNull);
        if ((status != "failed" && status != "errored") || tests.size() >= kMaxTests) continue;
        core::json record = core::json::object();
        record["name"] = core::value_or(test, "name", kUnknown);
        record["status_before"] = "passed";
        record["status_now"] = status;
        record["since_commit"] = since;
        tests.push_back(std::move(record));
      }
    } else if (family == "dependency") {
      for (const core::json& item : payload_list(payload, "dependencies", what)) {
        const core::json& dependency = element_map(item, "dependencies", what);
        if (!core::truthy(core::value_or(dependency, "direct", values::kNull)) ||
            dependencies.size() >= kMaxDependencies) {
          continue;
        }
        core::json record = core::json::object();
        record["name"] = core::value_or(dependency, "name", kEmptyText);
        record["change"] = "present";
        record["version"] = core::value_or(dependency, "version", kEmptyText);
        dependencies.push_back(std::move(record));
      }
    } else if (family == "security") {
      for (const core::json& item : payload_list(payload, "findings", what)) {
        const core::json& finding = element_map(item, "findings", what);
        const core::json& severity = core::value_or(finding, "severity", values::kNull);
        if (severity != "critical" && severity != "high") continue;
        timeline.push_back({time, &kSecurity, vulnerability_line(finding), key});
      }
    }
  }

  // Times compare as texts; a missing time cannot be placed.
  if (timeline.size() > 1) {
    for (const Line& line : timeline) {
      if (!line.time.is_string()) {
        throw core::wrong_kind(values::event_name(line.key, names) + ": evidence timeline: its event time",
                               "a text to be ordered", line.time);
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
