/*
 * Runs generate_workdir into temporary folders and reads the written event files back, either as
 * raw bytes by file name (snapshot) or as parsed JSON ordered by observed_at (load). The tests
 * check that the same options give the same bytes, and that every event carries the keys and JSON
 * kinds listed in phase_keys. They also check that events point back to commits made before them,
 * and that drift runs differ from calm runs of the same seed. Brief histories must keep every key
 * the phases read. Bad input must leave existing events alone, and large histories must stay
 * within the event-count and byte ranges the benchmark relies on.
 */
#include "generator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/json.h"
#include "tavren_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::json;

class GeneratorTest : public tavren_test::TempDirTest {
 protected:
  // File name -> bytes of every event file.
  static std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keyed by file name, so two snapshots compare equal regardless of the order
    // directory_iterator visits files in.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir / "events")) {
      files[entry.path().filename().string()] = core::read_file(entry.path());
    }
    return files;
  }

  static std::vector<json> load(const fs::path& dir) {
    std::vector<json> events;
    for (const auto& entry : fs::directory_iterator(dir / "events")) {
      events.push_back(core::read_json_file(entry.path()));
    }
    // Sorting the observed_at text works as time order only because each stamp has the fixed
    // 20-character form checked in the key test; stable_sort keeps ties in directory order.
    std::stable_sort(events.begin(), events.end(), [](const json& a, const json& b) {
      return a["observed_at"].get<std::string>() < b["observed_at"].get<std::string>();
    });
    return events;
  }
};

TEST_F(GeneratorTest, SameOptionsGiveTheSameBytesAndOtherSeedsDiffer) {
  // Aggregate order is commits, seed, drifts: 30 commits, seed 7, drifts on; the third run changes
  // only the seed to 8.
  const gen::Options options{30, 7, true};
  const gen::Stats first = gen::generate_workdir(dir_ / "a", options);
  const gen::Stats second = gen::generate_workdir(dir_ / "b", options);
  const gen::Stats other = gen::generate_workdir(dir_ / "c", gen::Options{30, 8, true});

  const auto a = snapshot(dir_ / "a");
  EXPECT_EQ(a, snapshot(dir_ / "b"));
  EXPECT_NE(a, snapshot(dir_ / "c"));
  EXPECT_EQ(first.events, a.size());
  EXPECT_EQ(first.events, second.events);
  EXPECT_EQ(first.bytes, second.bytes);
  std::size_t bytes = 0;
  for (const auto& [name, text] : a) bytes += text.size();
  // Stats.bytes must equal the summed file sizes, since the writer adds the size of exactly the
  // text it writes for each event.
  EXPECT_EQ(first.bytes, bytes);
  EXPECT_GT(other.events, 0u);
}

// Every key the phases read, with the JSON kind they expect; "?" marks keys
// that may be absent (the first release has no previous one).
struct KeySpec {
  const char* pointer;
  json::value_t kind;
};
const json::value_t kInt = json::value_t::number_integer;
const json::value_t kFloat = json::value_t::number_float;
const json::value_t kText = json::value_t::string;
const json::value_t kBool = json::value_t::boolean;
const json::value_t kList = json::value_t::array;

// kInt is strict, so an integer key written as 3.0 fails, while a float key also accepts integers.
bool kind_matches(const json& value, json::value_t kind) {
  if (kind == kInt) return value.is_number_integer();
  if (kind == kFloat) return value.is_number();  // durations may be integral
  return value.type() == kind;
}

// Every key the phases read, by source family.
const std::map<std::string, std::vector<KeySpec>>& phase_keys() {
  // Built once on first call; its keys are the ten source families, which the key test expects
  // every one of to appear.
  static const std::map<std::string, std::vector<KeySpec>> required = {
      {"version_control",
       {{"/payload/files", kList}, {"/payload/commit_hash", kText}, {"/payload/message", kText},
        {"/payload/author", kText}, {"/payload/committed_at", kText}, {"/payload/authored_at", kText},
        {"/attestation/commit_hash", kText}}},
      {"ci",
       {{"/payload/timing/duration_seconds", kFloat}, {"/payload/timing/created_at", kText},
        {"/payload/timing/started_at", kText}, {"/payload/conclusion", kText}}},
      {"testing",
       {{"/payload/summary/total", kInt}, {"/payload/summary/failed", kInt}, {"/payload/summary/skipped", kInt},
        {"/payload/execution/duration_seconds", kFloat}, {"/payload/cases", kList}}},
      {"coverage", {{"/payload/line_rate", kFloat}, {"/payload/branch_rate", kFloat}}},
      {"dependency",
       {{"/payload/snapshot/total_count", kInt}, {"/payload/ecosystem", kText}, {"/payload/dependencies", kList}}},
      {"schema",
       {{"/payload/structure/endpoint_count", kInt}, {"/payload/structure/type_count", kInt},
        {"/payload/structure/field_count", kInt}, {"/payload/diff/endpoints_added", kInt},
        {"/payload/diff/endpoints_removed", kInt}, {"/payload/diff/fields_added", kInt},
        {"/payload/diff/fields_removed", kInt}, {"/payload/diff/types_added", kInt},
        {"/payload/diff/types_removed", kInt}}},
      {"deployment",
       {{"/payload/timing/initiated_at", kText}, {"/payload/timing/completed_at", kText},
        {"/payload/is_prerelease", kBool}, {"/payload/asset_count", kInt}}},
      {"config",
       {{"/payload/structure/resource_count", kInt}, {"/payload/structure/resource_types", kInt},
        {"/payload/diff/resources_added", kInt}, {"/payload/diff/resources_removed", kInt},
        {"/payload/diff/resources_modified", kInt}}},
      {"security",
       {{"/payload/summary/total", kInt}, {"/payload/summary/critical", kInt}, {"/payload/findings", kList}}},
      {"error_tracking",
       {{"/payload/stats/event_count", kInt}, {"/payload/stats/user_count", kInt},
        {"/payload/is_unhandled", kBool}}},
  };
  return required;
}

TEST_F(GeneratorTest, EveryEventCarriesTheKeysThePhasesRead) {
  const std::map<std::string, std::vector<KeySpec>>& required = phase_keys();
  const std::map<std::string, std::set<std::string>> types = {
      {"version_control", {"git"}}, {"ci", {"github_actions"}}, {"testing", {"junit_xml"}},
      {"coverage", {"coverage_xml"}}, {"dependency", {"pip", "npm"}}, {"schema", {"openapi"}},
      {"deployment", {"github_releases"}}, {"config", {"terraform"}}, {"security", {"trivy"}},
      {"error_tracking", {"sentry"}}};

  // 60 commits, seed 3: under 200 commits there is one episode, starting at 60*13/20 = 39 and
  // lasting clamp(60/6, 5, 10) = 10 commits, so commits 39 to 48 drift.
  gen::generate_workdir(dir_, gen::Options{60, 3, true});
  const std::vector<json> events = load(dir_);
  std::set<std::string> ids, commits;
  std::map<std::string, int> per_family;
  std::string last_commit_time;
  int releases_with_cadence = 0;
  std::int64_t severe_findings = 0;
  for (const json& ev : events) {
    const std::string id = ev.at("event_id").get<std::string>();
    SCOPED_TRACE(id);
    // insert returns false in .second when the id is already present, which flags a duplicate.
    EXPECT_TRUE(ids.insert(id).second) << "duplicate event_id";
    const std::string family = ev.at("source_family").get<std::string>();
    ASSERT_TRUE(required.count(family)) << family;
    EXPECT_TRUE(types.at(family).count(ev.at("source_type").get<std::string>()));
    const std::string observed = ev.at("observed_at").get<std::string>();
    EXPECT_EQ(observed.size(), 20u) << observed;  // whole seconds, so text order is time order
    EXPECT_EQ(observed.back(), 'Z');
    ++per_family[family];
    for (const KeySpec& key : required.at(family)) {
      const json::json_pointer pointer(key.pointer);
      ASSERT_TRUE(ev.contains(pointer)) << key.pointer;
      EXPECT_TRUE(kind_matches(ev.at(pointer), key.kind)) << key.pointer << " = " << ev.at(pointer).dump();
    }
    const json& payload = ev.at("payload");
    if (family == "version_control") {
      commits.insert(payload.at("commit_hash").get<std::string>());
      EXPECT_EQ(payload.at("commit_hash"), ev.at("attestation").at("commit_hash"));
      // This relies on the sort by observed_at: a commit is observed 20 to 120 s after its time
      // and commits are at least 600 s apart, so observed order is commit order.
      EXPECT_GE(payload.at("committed_at").get<std::string>(), last_commit_time) << "commits out of order";
      last_commit_time = payload.at("committed_at").get<std::string>();
      for (const json& path : payload.at("files")) EXPECT_TRUE(path.is_string());
    } else {
      // Every event other than a commit names its triggering commit, which the second pass below
      // resolves.
      EXPECT_TRUE(payload.at("trigger").at("commit_sha").is_string());
      EXPECT_TRUE(payload.at("trigger").at("commit_message").is_string());
    }
    if (family == "testing") {
      for (const json& c : payload.at("cases")) EXPECT_TRUE(c.at("name").is_string() && c.at("status").is_string());
    }
    if (family == "dependency") {
      for (const json& d : payload.at("dependencies")) {
        EXPECT_TRUE(d.at("name").is_string() && d.at("version").is_string() && d.at("direct").is_boolean());
      }
      if (payload.at("ecosystem") == "npm") {
        EXPECT_TRUE(payload.at("snapshot").at("max_depth").is_number_integer());
      }
    }
    if (family == "security") {
      // The findings list must match the summary total, and the five severity counts must each
      // match and sum to it.
      EXPECT_EQ(payload.at("findings").size(), payload.at("summary").at("total").get<std::size_t>());
      // Phase 5 keeps the findings whose severity is "critical" or "high" as
      // written; an upper-case word would never reach the evidence.
      std::map<std::string, std::int64_t> by_severity;
      for (const json& f : payload.at("findings")) {
        for (const char* key : {"fixed_version", "severity", "id", "package"}) {
          EXPECT_TRUE(f.at(key).is_string()) << key;
        }
        ++by_severity[f.at("severity").get<std::string>()];
      }
      std::int64_t summed = 0;
      for (const char* severity : {"critical", "high", "medium", "low", "unknown"}) {
        EXPECT_EQ(by_severity[severity], payload.at("summary").at(severity).get<std::int64_t>()) << severity;
        summed += by_severity[severity];
      }
      EXPECT_EQ(summed, static_cast<std::int64_t>(payload.at("findings").size())) << "a severity outside the five";
      severe_findings += by_severity["critical"] + by_severity["high"];
    }
    // The first release has no previous one and lacks since_previous_seconds, so exactly one
    // deployment is expected without it.
    if (family == "deployment" && payload.at("timing").contains("since_previous_seconds")) {
      EXPECT_TRUE(payload.at("timing").at("since_previous_seconds").is_number_integer());
      ++releases_with_cadence;
    }
  }
  EXPECT_EQ(commits.size(), 60u);
  EXPECT_EQ(per_family.size(), 10u);
  for (const auto& [family, count] : per_family) EXPECT_GT(count, 6) << family;
  EXPECT_EQ(releases_with_cadence, per_family["deployment"] - 1);
  EXPECT_GT(severe_findings, 0);

  // Every non-commit event names a commit of the history, and one that was made
  // before the event was observed.
  std::map<std::string, std::string> commit_time;
  // First pass: commit hash to committed_at; the comparison below is on text, so it relies on
  // committed_at having the same fixed-width form as observed_at.
  for (const json& ev : events) {
    if (ev.at("source_family") == "version_control") {
      commit_time[ev.at("payload").at("commit_hash")] = ev.at("payload").at("committed_at");
    }
  }
  for (const json& ev : events) {
    if (ev.at("source_family") == "version_control") continue;
    const std::string sha = ev.at("payload").at("trigger").at("commit_sha");
    ASSERT_TRUE(commit_time.count(sha)) << ev.at("event_id") << " names unknown commit " << sha;
    EXPECT_LE(commit_time[sha], ev.at("observed_at").get<std::string>()) << ev.at("event_id");
  }
}

// Largest value of a payload key among the events of one family.
double largest(const std::vector<json>& events, const std::string& family, const char* pointer) {
  // Starts at 0, so a family with no events yields 0 and the thresholds below fail rather than
  // throw.
  double best = 0.0;
  for (const json& ev : events) {
    if (ev.at("source_family") == family) best = std::max(best, ev.at(json::json_pointer(pointer)).get<double>());
  }
  return best;
}

TEST_F(GeneratorTest, DriftsShowAfterABaselineAndOnlyWhenAsked) {
  // 40 commits, seed 1: one episode from 40*13/20 = 26 lasting clamp(40/6, 5, 10) = 6, so commits
  // 26 to 31; the calm run has no episodes at all.
  gen::generate_workdir(dir_ / "drift", gen::Options{40, 1, true});
  gen::generate_workdir(dir_ / "calm", gen::Options{40, 1, false});
  const std::vector<json> drift = load(dir_ / "drift");
  const std::vector<json> calm = load(dir_ / "calm");

  // Each threshold must be reached with drifts and stay unreached without them, so the spikes come
  // only from episodes.
  EXPECT_GE(largest(drift, "error_tracking", "/payload/stats/event_count"), 300.0);
  EXPECT_LT(largest(calm, "error_tracking", "/payload/stats/event_count"), 300.0);
  EXPECT_GE(largest(drift, "security", "/payload/summary/critical"), 3.0);
  EXPECT_LT(largest(calm, "security", "/payload/summary/critical"), 3.0);
  EXPECT_GE(largest(drift, "schema", "/payload/diff/fields_added"), 40.0);
  EXPECT_LT(largest(calm, "schema", "/payload/diff/fields_added"), 40.0);

  // The scattered commits, the failing runs and the coverage dip come after more
  // than five commits of normal history.
  int commit_index = 0, first_scattered = -1, failures = 0;
  for (const json& ev : drift) {
    if (ev.at("source_family") != "version_control") continue;
    // rfind with position 0 is a prefix test; a scattered commit is one touching at least 20 files
    // whose message begins with that word.
    if (ev.at("payload").at("files").size() >= 20 && first_scattered < 0 &&
        ev.at("payload").at("message").get<std::string>().rfind("Introduce", 0) == 0) {
      first_scattered = commit_index;
    }
    ++commit_index;
  }
  // The comparison adds 0 or 1 per event, counting CI runs that concluded in failure.
  for (const json& ev : drift) failures += ev.at("source_family") == "ci" && ev.at("payload").at("conclusion") == "failure";
  EXPECT_GT(first_scattered, 5);
  EXPECT_GE(failures, 5);
  double lowest = 1.0;
  for (const json& ev : drift) {
    if (ev.at("source_family") == "coverage") lowest = std::min(lowest, ev.at("payload").at("line_rate").get<double>());
  }
  EXPECT_LT(lowest, 0.8);
}

// The cases of a test report that did not pass: the ones phase 5 reports.
json not_passing(const json& cases) {
  // Keeps the non-passing cases in order; the brief form keeps all of these and trims only passing
  // cases, so the two lists must be equal.
  json kept = json::array();
  for (const json& c : cases) {
    if (c.at("status") != "passed") kept.push_back(c);
  }
  return kept;
}

TEST_F(GeneratorTest, BriefEventsTellTheSameHistoryInLessText) {
  // Both forms use the same seed and draw the same numbers, since details are dropped only after
  // each event is built, so file names and event ids match.
  gen::Options options{60, 3, true};
  gen::generate_workdir(dir_ / "full", options);
  options.detail = gen::Detail::kBrief;
  gen::generate_workdir(dir_ / "brief", options);
  const auto full_files = snapshot(dir_ / "full");
  const auto brief_files = snapshot(dir_ / "brief");
  ASSERT_EQ(full_files.size(), brief_files.size());

  // Besides the keys every family's phases read: the event time and commit
  // of every event, which phases 4 and 5 read of any family.
  const char* const kShared[] = {"/event_id", "/source_family", "/source_type", "/observed_at",
                                 "/payload/trigger", "/payload/timing", "/payload/snapshot",
                                 "/attestation/commit_hash"};
  std::set<std::string> shrunk;
  for (const auto& [name, full_text] : full_files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(brief_files.count(name)) << "the brief history lacks this event";
    const std::string& brief_text = brief_files.at(name);
    const json full = core::parse_json(full_text);
    const json brief = core::parse_json(brief_text);
    std::vector<std::string> pointers(std::begin(kShared), std::end(kShared));
    for (const KeySpec& key : phase_keys().at(full.at("source_family").get<std::string>())) {
      pointers.emplace_back(key.pointer);
    }
    for (const std::string& text : pointers) {
      const json::json_pointer pointer(text);
      // Brief reports keep at most ten passing cases, so only the cases that did not pass are
      // compared.
      if (text == "/payload/cases") {
        EXPECT_EQ(not_passing(full.at(pointer)), not_passing(brief.at(pointer)));
      } else if (full.contains(pointer)) {
        ASSERT_TRUE(brief.contains(pointer)) << text;
        EXPECT_EQ(full.at(pointer), brief.at(pointer)) << text;
      }
    }
    EXPECT_LE(brief_text.size(), full_text.size());
    // Collects the source types where the brief file is strictly smaller; trivy has no row in the
    // details table, so it is the one type expected to keep its size.
    if (brief_text.size() < full_text.size()) shrunk.insert(full.at("source_type").get<std::string>());
  }
  // Only the security scans, whose findings the phases read whole, keep their size.
  EXPECT_EQ(shrunk, (std::set<std::string>{"git", "github_actions", "junit_xml", "coverage_xml", "pip", "npm",
                                           "openapi", "github_releases", "terraform", "sentry"}));
}

TEST_F(GeneratorTest, RefusesBadInputWithoutTouchingExistingEvents) {
  // A negative count throws before any folder is created.
  EXPECT_THROW(gen::generate_workdir(dir_, gen::Options{-1, 1, true}), std::invalid_argument);

  fs::create_directories(dir_ / "events");
  // A foreign .json file in events makes the generator refuse; the snapshot then shows that file
  // alone, unchanged.
  core::write_file_atomic(dir_ / "events" / "mine.json", "{\"event_id\": \"keep\"}");
  EXPECT_THROW(gen::generate_workdir(dir_, gen::Options{5, 1, true}), core::Error);
  const auto left = snapshot(dir_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.at("mine.json"), "{\"event_id\": \"keep\"}");

  // Zero commits still creates the events folder and writes nothing.
  const gen::Stats none = gen::generate_workdir(dir_ / "empty", gen::Options{0, 1, true});
  EXPECT_EQ(none.events, 0u);
  EXPECT_TRUE(fs::is_directory(dir_ / "empty" / "events"));
}

TEST_F(GeneratorTest, LargeHistoriesKeepTheBenchmarkProportions) {
  struct Shape {
    gen::Detail detail;
    const char* folder;
    double least_per_event, most_per_event;  // bytes
  };
  const Shape shapes[] = {{gen::Detail::kFull, "full", 2400.0, 3100.0}, {gen::Detail::kBrief, "brief", 1500.0, 1900.0}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.folder);
    // 400 commits is at least 200, so episodes start at commit 120, last 8 to 14 commits, and
    // recur every 220 to 320 commits while they fit before commit 390.
    gen::Options options{400, 11, true};
    options.detail = shape.detail;
    const gen::Stats stats = gen::generate_workdir(dir_ / shape.folder, options);
    // Events per commit and bytes per event must stay within fixed ranges for each detail level.
    const double per_commit = static_cast<double>(stats.events) / 400.0;
    const double per_event = static_cast<double>(stats.bytes) / static_cast<double>(stats.events);
    EXPECT_GE(per_commit, 9.0);
    EXPECT_LE(per_commit, 10.0);
    EXPECT_GE(per_event, shape.least_per_event);
    EXPECT_LE(per_event, shape.most_per_event);
  }
}

}  // namespace
