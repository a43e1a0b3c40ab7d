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
#include "workdir/event_time.h"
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

// The list under `key` of an event's payload, empty when the key is missing.
const core::json& payload_list(const core::json& payload, const char* key) {
  return core::value_or(payload, key, kEmptyList);
}

// "Files Changed: 12 (3.5 stddev above normal)".
std::string signal_line(const core::json& signal) {
  const core::json& metric = signal.at("metric");
  const double observed = signal.at("observed").get<double>();
  const double measure = signal.at("deviation").at("measure").get<double>();
  std::string line(metric_label(metric.get_ref<const std::string&>()));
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
  std::string time;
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

}  // namespace

core::json Veltran::_collect_evidence(const core::json& significant_signals,
                                     const KeyedRecords& all_events) const {
  core::as_list(significant_signals, "signals");
  // Every record is read as it is met, but the lists take only the first
  // records up to their caps; the timeline is cut after its sort. The signals
  // and events passed the work directory's tables, which hold every key read
  // here with its kinds: a significant signal has its metric, observed value
  // and measure, an event's payload, attestation and trigger are maps, the
  // evidence lists of its family lists of maps, its paths and commits texts,
  // and its event time a text.
  core::json commits = core::json::array();
  core::json files = core::json::array();
  core::json tests = core::json::array();
  core::json dependencies = core::json::array();
  std::vector<Line> timeline;
  std::unordered_set<std::string> seen_commits;
  std::unordered_set<std::string> seen_files;

  for (const core::json& signal : significant_signals) {
    const core::json& ref = core::value_or(signal, "event_ref", kEmptyText);
    if (!ref.is_string()) continue;  // the events are keyed by text
    const core::json* found = all_events.find(ref.get_ref<const std::string&>());
    if (found == nullptr || !core::truthy(*found)) continue;
    const core::json& event = *found;
    const core::json& family = workdir::evidence_family(event);
    const core::json& payload = core::value_or(event, "payload", core::empty_map());
    const core::json time = workdir::event_time(event);
    timeline.push_back({std::string(values::text_or(time, "")), &family, signal_line(signal)});

    if (family == "version_control") {
      const core::json& attestation = core::value_or(event, "attestation", core::empty_map());
      const core::json& sha = core::value_or(attestation, "commit_hash", kEmptyText);
      if (!core::truthy(sha)) continue;
      if (!seen_commits.insert(sha.get<std::string>()).second) continue;
      const core::json& paths = payload_list(payload, "files");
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
        if (files.size() >= kMaxFiles || !seen_files.insert(path.get<std::string>()).second) continue;
        core::json file = core::json::object();
        file["path"] = path;
        file["change_type"] = "modified";
        file["first_seen_in"] = sha;
        files.push_back(std::move(file));
      }
    } else if (family == "testing") {
      const core::json* trigger_commit = workdir::trigger_commit(workdir::payload_trigger(payload));
      const core::json& since = trigger_commit != nullptr ? *trigger_commit : kEmptyText;
      for (const core::json& test : payload_list(payload, "cases")) {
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
      for (const core::json& dependency : payload_list(payload, "dependencies")) {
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
      for (const core::json& finding : payload_list(payload, "findings")) {
        const core::json& severity = core::value_or(finding, "severity", values::kNull);
        if (severity != "critical" && severity != "high") continue;
        timeline.push_back({std::string(values::text_or(time, "")), &kSecurity, vulnerability_line(finding)});
      }
    }
  }

  // Times compare as texts.
  std::stable_sort(timeline.begin(), timeline.end(), [](const Line& a, const Line& b) { return a.time < b.time; });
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
