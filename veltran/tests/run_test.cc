// The phase-5 run: early returns, the main path and the all-clear path, what
// each writes and what it leaves alone.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_group.h"
#include "core/file_read.h"
#include "core/hash.h"
#include "ormatel/sqlite_ormatel.h"
#include "veltran/veltran.h"
#include "workdir.h"

namespace veltran {
namespace {

namespace fs = std::filesystem;
using core::json;
using namespace std::chrono_literals;

// Adds a time of day to a calendar day and casts the sum to microseconds before it becomes a
// core::TimePoint.
core::TimePoint at(std::chrono::sys_days day, std::chrono::seconds time) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(day + time);
}

// The fixed run time, 2024-03-10 09:00. It appears as generated_at in every advisory here, and
// acceptances whose expires_at lies before it count as expired.
const core::TimePoint kNow = at(std::chrono::year{2024} / 3 / 10, 9h);

// Builds a phase-2 signal in the form the run reads. Every signal shares one baseline (mean 4.5,
// stddev 1.25, median 4, mad 1.0), so only the observed value and the measure differ. event_ref
// ties the signal to an event written by commit() or ci_run().
json sig(const char* family, const char* metric, const char* ref, json observed, json measure) {
  return {{"engine_id", family},
          {"source_type", family},
          {"metric", metric},
          {"window", {{"type", "rolling"}, {"size", 50}}},
          {"baseline", {{"mean", 4.5}, {"stddev", 1.25}, {"median", 4}, {"mad", 1.0}}},
          {"observed", observed},
          {"deviation", {{"measure", measure}, {"unit", "modified_zscore"}, {"degenerate", false}}},
          {"confidence", {{"sample_count", 20}, {"status", "sufficient"}}},
          {"event_ref", ref}};
}

class RunTest : public testing_support::WorkDirTest {
 protected:
  // Every run in these tests sees kNow as the current time, unless a test sets another clock.
  RunTest() { core::set_clock([] { return kNow; }); }

  // Writes a git commit event. The expected advisory takes a change's observed_at and its timeline
  // time from committed_at, not from the event's own observed_at five minutes later.
  void commit(const char* id, const char* sha, const char* message, const char* committed_at,
              const char* observed_at, json files) const {
    write_event({{"event_id", id},
                 {"source_family", "version_control"},
                 {"source_type", "git"},
                 {"observed_at", observed_at},
                 {"attestation", {{"commit_hash", sha}}},
                 {"payload",
                  {{"commit_hash", sha},
                   {"message", message},
                   {"author", "ana"},
                   {"committed_at", committed_at},
                   {"files", files}}}});
  }
  // Writes a CI run event. Its trigger's commit_sha gives the change its trigger_commit, and
  // timing.created_at gives its time. The change's commit_message is the one carried in the
  // trigger, and its trigger_files stay empty.
  void ci_run(const char* id, const char* sha, const char* message, const char* created_at,
              const char* observed_at) const {
    write_event({{"event_id", id},
                 {"source_family", "ci"},
                 {"source_type", "github_actions"},
                 {"observed_at", observed_at},
                 {"payload",
                  {{"timing", {{"created_at", created_at}}},
                   {"trigger", {{"commit_sha", sha}, {"commit_message", message}}}}}});
  }

  // Two commits and the CI runs they triggered: changes of run_duration
  // (-4.25, and 2.5 on a later run), files_touched (3.46, and 1.0 later) and
  // dispersion (-2.0).
  void small_workdir() const {
    // The first commit's message has two paragraphs. Its git changes keep the whole message, while
    // the CI run it triggered carries only the first line.
    commit("g1", "a1b2c3d4e5", "Split the parser\n\nInto lexer and parser.", "2024-03-02T10:00:00Z",
           "2024-03-02T10:05:00Z", {"src/parser.cc", "src/lexer.cc"});
    // g2's files_touched signal, with a measure of 1.0, is below significance. It appears only as
    // latest_value and latest_event_ref of g1's files change.
    commit("g2", "f6e5d4c3", "Docs", "2024-03-04T08:00:00Z", "2024-03-04T08:05:00Z", {"README.md"});
    ci_run("ci1", "a1b2c3d4e5", "Split the parser", "2024-03-03T12:00:00Z", "2024-03-03T12:30:00Z");
    ci_run("ci2", "f6e5d4c3", "Docs", "2024-03-05T00:00:00Z", "2024-03-05T00:10:00Z");
    // g1 yields two changes for one event: files_touched at 3.46 and dispersion at -2.0.
    write_json("phase2/git_signals.json", json::array({sig("git", "files_touched", "g1", 12, 3.46),
                                                       sig("git", "dispersion", "g1", 0.5, -2.0),
                                                       sig("git", "files_touched", "g2", 3, 1.0)}));
    // ci2's 2.5 is significant but smaller than ci1's -4.25. The change keeps ci1, ci2 becomes its
    // latest, and ci2's time still ends the period.
    write_json("phase2/ci_signals.json", json::array({sig("ci", "run_duration", "ci1", 420.5, -4.25),
                                                      sig("ci", "run_duration", "ci2", 300, 2.5)}));
    // The run_duration change gets "The build took longer." even though this entry's signal_ref,
    // ci9, names no signal. Dispersion has no entry, and its description is "".
    write_json("phase3/explanations.json",
               json::array({{{"engine_id", "git"},
                             {"signal_ref", "g1"},
                             {"summary", "This commit touched 12 files."},
                             {"details", {{"metric", "files_touched"}}}},
                            {{"engine_id", "ci"},
                             {"signal_ref", "ci9"},
                             {"summary", "The build took longer."},
                             {"details", {{"metric", "run_duration"}}}}}));
  }

  // Knowledge of files_touched and of run_duration, and a local pattern over
  // run_duration and dispersion.
  void knowledge_base() const {
    // Fills the phase-4 knowledge base that the run reads. The store is closed again before any
    // engine opens the same file.
    ormatel::SQLiteOrmatel store(dir_ / "phase4" / "knowledge.db");
    // The returned pattern id becomes each knowledge row's derived_from.
    const std::string pattern = store.create_pattern({{"fingerprint", "p-mixed"},
                                                      {"scope", "local"},
                                                      {"discovery_method", "statistical"},
                                                      {"pattern_type", "co_occurrence"},
                                                      {"sources", {"ci", "git"}},
                                                      {"metrics", {"run_duration", "dispersion"}},
                                                      {"correlation_strength", 0.7},
                                                      {"description_statistical", "pattern p-mixed"},
                                                      {"signal_refs", json::array()}});
    // Both knowledge rows differ only in fingerprint, sources and metrics. The description,
    // "knowledge " followed by the fingerprint, is what the tests compare match lists by.
    auto knowledge = [&](const char* fingerprint, json sources, json metrics) {
      store.create_knowledge({{"derived_from", pattern},
                              {"fingerprint", fingerprint},
                              {"scope", "local"},
                              {"pattern_type", "co_occurrence"},
                              {"sources", sources},
                              {"metrics", metrics},
                              {"description_statistical", std::string("knowledge ") + fingerprint},
                              {"description_semantic", nullptr},
                              {"support_count", 10},
                              {"first_seen", "2024-01-01T00:00:00Z"},
                              {"last_seen", "2024-02-01T00:00:00Z"},
                              {"approval_method", "automatic"}});
    };
    knowledge("k-files", {"git"}, {"files_touched"});
    knowledge("k-build", {"ci"}, {"run_duration"});
    store.close();
  }

  // An acceptance list at the top of the work directory, which a run reads and rewrites when it
  // drops expired entries.
  void accept(json entries) const { write_json("accepted_deviations.json", entries); }

  std::string read(const char* name) const { return core::read_file(dir_ / "phase5" / name); }

  // Earlier phase-5 files, to see what a run leaves alone.
  void older_files() const {
    // Gives each phase-5 output a recognisable older content, so a test can tell which files a run
    // replaced.
    for (const char* name :
         {"advisory.json", "evidence.json", "summary.txt", "chat.txt", "investigation_prompt.txt"}) {
      write(fs::path("phase5") / name, std::string("older ") + name);
    }
  }
  void expect_older(const char* name) const { EXPECT_EQ(read(name), std::string("older ") + name) << name; }
};

TEST_F(RunTest, SmallWorkDirectoryGivesTheExactFiles) {
  small_workdir();
  Veltran engine(dir_);
  const json result = engine.run();
  const std::string file = read("advisory.json");
  // The written file and the returned advisory print as the same indented JSON.
  EXPECT_EQ(file, core::to_indented(result["advisory"]));
  json advisory = json::parse(file);

  // The changes, largest first, grouped by the event that triggered them.
  const json& changes = advisory["changes"];
  const json& groups = advisory["event_groups"];
  // Groups come in the order of their primaries' sizes: ci1 (|-4.25|) before g1 (3.46).
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["event_ref"], "ci1");
  EXPECT_EQ(groups[0]["changes"], json::array({changes[0]}));
  EXPECT_EQ(groups[0]["primary"], changes[0]);
  EXPECT_EQ(groups[1]["event_ref"], "g1");
  // g1's group holds both of its changes, files_touched before dispersion, and the larger is the
  // primary.
  EXPECT_EQ(groups[1]["changes"], json::array({changes[1], changes[2]}));
  EXPECT_EQ(groups[1]["primary"], changes[1]);
  EXPECT_EQ(groups[1]["families"], json::array({"git"}));
  EXPECT_EQ(groups[1]["signal_count"], 2);
  // The groups are erased so that the full comparison below covers everything else, groups
  // excluded.
  advisory.erase("event_groups");

  // The identifiers, from the texts they hash: the period spans ci2, whose
  // change gave way to ci1's larger one.
  EXPECT_EQ(advisory["advisory_id"],
            core::sha256_hex(R"({"changes_count":3,"period":{"from":"2024-03-02T10:00:00Z","to":"2024-03-05T00:00:00Z"},)"
                             R"("scope":"tavren-engine"})")
                .substr(0, 16));
  // The evidence identifier hashes the evidence without its own two identifiers.
  json five_lists = advisory["evidence"];
  five_lists.erase("evidence_id");
  five_lists.erase("advisory_ref");
  EXPECT_EQ(advisory["evidence"]["evidence_id"], core::sha256_hex(core::to_canonical(five_lists)).substr(0, 16));
  // evidence.json holds the same evidence map, identifiers included.
  EXPECT_EQ(read("evidence.json"), core::to_indented(advisory["evidence"]));

  // is_latest_event is true only for dispersion, whose own signal is its metric's latest. The
  // timeline lists the four significant signals by time, g2's 1.0 excluded, with measures rounded
  // to one decimal and their sign shown as above or below. Without a knowledge base there are no
  // matches.
  EXPECT_EQ(core::to_indented(advisory), R"json({
  "advisory_id": "f466464c68a8243d",
  "scope": "tavren-engine",
  "generated_at": "2024-03-10T09:00:00Z",
  "period": {
    "from": "2024-03-02T10:00:00Z",
    "to": "2024-03-05T00:00:00Z"
  },
  "summary": {
    "significant_changes": 3,
    "accepted_changes": 0,
    "accepted_metrics": [],
    "families_affected": [
      "ci",
      "git"
    ],
    "known_patterns_matched": 0,
    "candidate_patterns_matched": 0,
    "event_groups": 2,
    "new_observations": 3
  },
  "changes": [
    {
      "family": "ci",
      "metric": "run_duration",
      "normal": {
        "mean": 4.5,
        "stddev": 1.25,
        "median": 4,
        "mad": 1.0
      },
      "current": 420.5,
      "deviation_stddev": -4.25,
      "deviation_unit": "modified_zscore",
      "description": "The build took longer.",
      "event_ref": "ci1",
      "trigger_commit": "a1b2c3d4e5",
      "commit_message": "Split the parser",
      "observed_at": "2024-03-03T12:00:00Z",
      "trigger_files": [],
      "latest_deviation": 2.5,
      "latest_value": 300,
      "latest_event_ref": "ci2",
      "is_latest_event": false
    },
    {
      "family": "git",
      "metric": "files_touched",
      "normal": {
        "mean": 4.5,
        "stddev": 1.25,
        "median": 4,
        "mad": 1.0
      },
      "current": 12,
      "deviation_stddev": 3.46,
      "deviation_unit": "modified_zscore",
      "description": "This commit touched 12 files.",
      "event_ref": "g1",
      "trigger_commit": "a1b2c3d4e5",
      "commit_message": "Split the parser\n\nInto lexer and parser.",
      "observed_at": "2024-03-02T10:00:00Z",
      "trigger_files": [
        "src/parser.cc",
        "src/lexer.cc"
      ],
      "latest_deviation": 1.0,
      "latest_value": 3,
      "latest_event_ref": "g2",
      "is_latest_event": false
    },
    {
      "family": "git",
      "metric": "dispersion",
      "normal": {
        "mean": 4.5,
        "stddev": 1.25,
        "median": 4,
        "mad": 1.0
      },
      "current": 0.5,
      "deviation_stddev": -2.0,
      "deviation_unit": "modified_zscore",
      "description": "",
      "event_ref": "g1",
      "trigger_commit": "a1b2c3d4e5",
      "commit_message": "Split the parser\n\nInto lexer and parser.",
      "observed_at": "2024-03-02T10:00:00Z",
      "trigger_files": [
        "src/parser.cc",
        "src/lexer.cc"
      ],
      "latest_deviation": -2.0,
      "latest_value": 0.5,
      "latest_event_ref": "g1",
      "is_latest_event": true
    }
  ],
  "pattern_matches": [],
  "candidate_patterns": [],
  "evidence": {
    "evidence_id": "9d13b280e01da3a2",
    "advisory_ref": "f466464c68a8243d",
    "commits": [
      {
        "sha": "a1b2c3d4e5",
        "message": "Split the parser\n\nInto lexer and parser.",
        "author": "ana",
        "timestamp": "2024-03-02T10:00:00Z",
        "files_changed": [
          "src/parser.cc",
          "src/lexer.cc"
        ]
      }
    ],
    "files_affected": [
      {
        "path": "src/parser.cc",
        "change_type": "modified",
        "first_seen_in": "a1b2c3d4e5"
      },
      {
        "path": "src/lexer.cc",
        "change_type": "modified",
        "first_seen_in": "a1b2c3d4e5"
      }
    ],
    "tests_impacted": [],
    "dependencies_changed": [],
    "timeline": [
      {
        "timestamp": "2024-03-02T10:00:00Z",
        "family": "version_control",
        "event": "Files Changed: 12 (3.5 stddev above normal)"
      },
      {
        "timestamp": "2024-03-02T10:00:00Z",
        "family": "version_control",
        "event": "Change Dispersion: 0.5 (2.0 stddev below normal)"
      },
      {
        "timestamp": "2024-03-03T12:00:00Z",
        "family": "ci",
        "event": "Build Duration: 420.5 (4.2 stddev below normal)"
      },
      {
        "timestamp": "2024-03-05T00:00:00Z",
        "family": "ci",
        "event": "Build Duration: 300 (2.5 stddev above normal)"
      }
    ]
  },
  "status": "attention"
})json");

  // to_store writes ", " and ": " between items. The formats are absolute paths in the order json,
  // human, chat, investigation.
  EXPECT_EQ(core::to_store(result["formats"]),
            "{\"json\": \"" + (dir_ / "phase5/advisory.json").string() + "\", \"human\": \"" +
                (dir_ / "phase5/summary.txt").string() + "\", \"chat\": \"" + (dir_ / "phase5/chat.txt").string() +
                "\", \"investigation\": \"" + (dir_ / "phase5/investigation_prompt.txt").string() + "\"}");
  // The key order of the result is checked too, so items() must return the keys in the order they
  // were inserted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "advisory", "formats", "human_summary", "chat_format",
                                            "investigation_prompt"}));
  EXPECT_EQ(result["status"], "complete");
  EXPECT_EQ(result["human_summary"], read("summary.txt"));
  EXPECT_EQ(result["chat_format"], read("chat.txt"));
  EXPECT_EQ(result["investigation_prompt"], read("investigation_prompt.txt"));

  // The three texts as the run wrote them.
  EXPECT_EQ(read("summary.txt"), R"txt(Tavren Advisory — tavren-engine
Period: 2024-03-02 to 2024-03-05

3 significant changes detected across CI / Build and Version Control.
(Grouped into 2 trigger events)

CI / Build / Build Duration  [high]
   10412% higher than usual (now 420.5)

Event 2 (2 signals across Version Control):
  Version Control / Files Changed  [medium]
     200% higher than usual (now 12)
     → Large changes are harder to review and more likely to hide defects.
  Version Control / Change Dispersion  [medium]
     88% lower than usual (now 0.50)

Evidence: 1 commits, 2 files)txt");
  // The chat text numbers the changes in their order and gives each only its percentage and
  // rating. Its evidence line counts commits alone.
  EXPECT_EQ(read("chat.txt"), R"txt(Tavren Report — tavren-engine

3 unusual changes detected:

1. Build Duration: 10412% higher than usual [high]
2. Files Changed: 200% higher than usual [medium]
   → Large changes are harder to review and more likely to hide defects.
3. Change Dispersion: 88% lower than usual [medium]

Evidence: 1 commits)txt");
  // Here "normally" is the mean, 4.5, and the deviation is rounded and unsigned. Commits are cut
  // to eight characters with the first line of their message, and timeline times to minutes.
  // Unlike the other two texts, this one ends with a line break.
  EXPECT_EQ(read("investigation_prompt.txt"), R"txt(Development pattern shift detected in tavren-engine during 2024-03-02 to 2024-03-05.

DRIFT SIGNALS:
- CI / Build / Build Duration: normally 4.5, now 420.5 (4.2 stddev deviation) [commit a1b2c3d4: Split the parser]
- Version Control / Files Changed: normally 4.5, now 12 (3.5 stddev deviation) [commit a1b2c3d4: Split the parser]
- Version Control / Change Dispersion: normally 4.5, now 0.5 (2.0 stddev deviation) [commit a1b2c3d4: Split the parser]

COMMITS:
  a1b2c3d4 — Split the parser (files: src/parser.cc, src/lexer.cc)
TIMELINE:
  2024-03-02T10:00 [version_control] Files Changed: 12 (3.5 stddev above normal)
  2024-03-02T10:00 [version_control] Change Dispersion: 0.5 (2.0 stddev below normal)
  2024-03-03T12:00 [ci] Build Duration: 420.5 (4.2 stddev below normal)
  2024-03-05T00:00 [ci] Build Duration: 300 (2.5 stddev above normal)

Investigate this drift:
1. Which commit(s) introduced the pattern shift?
2. Was this change intentional (new feature, refactor) or unintentional (AI drift, accidental complexity)?
3. If unintentional, what is the minimal course correction?
)txt");
}

// Each case ends before any advisory is built and returns only its status. The earlier phase-5
// files must stay as they were.
TEST_F(RunTest, EarlyReturnsWriteNothing) {
  const struct {
    const char* name;
    json git_signals;  // null: no phase2/ at all
    const char* result;
  } cases[] = {
      {"no phase 2 output", nullptr, R"({"status": "no_signals", "advisory": null})"},
      {"an empty git file", json::array(), R"({"status": "no_signals", "advisory": null})"},
      {"nothing significant",
       json::array({sig("git", "files_touched", "g1", 12, 1.49), sig("git", "files_touched", "g1", 12, -1.0)}),
       R"({"status": "no_significant_changes", "advisory": null})"},
  };
  for (const auto& c : cases) {
    // Removing phase2 first means the first case has no signal folder at all. The other cases
    // write a git file into it.
    fs::remove_all(dir_ / "phase2");
    if (!c.git_signals.is_null()) write_json("phase2/git_signals.json", c.git_signals);
    older_files();
    // An expired acceptance goes even when the run ends early.
    accept({{{"family", "git"}, {"metric", "files_touched"}, {"expires_at", "2024-03-01T00:00:00Z"}},
            {{"family", "ci"}, {"metric", "run_duration"}}});
    Veltran engine(dir_);
    // The advisory key is present but null in all three results.
    EXPECT_EQ(core::to_store(engine.run()), c.result) << c.name;
    // None of the five outputs is replaced on an early return.
    for (const char* name :
         {"advisory.json", "evidence.json", "summary.txt", "chat.txt", "investigation_prompt.txt"}) {
      expect_older(name);
    }
    // Only the expired git entry is gone, and the remaining entry is written back as indented
    // JSON.
    EXPECT_EQ(core::read_file(dir_ / "accepted_deviations.json"),
              core::to_indented(json::array({{{"family", "ci"}, {"metric", "run_duration"}}})))
        << c.name;
  }

  // Every input is read before the run looks for signals: a broken
  // knowledge base fails even a run without any.
  fs::remove_all(dir_ / "phase2");
  // The file's content is text, not a database. Opening it raises core::DatabaseError before the
  // run looks for signals, which are absent here.
  write("phase4/knowledge.db", "this is not a database, only text long enough to have a header");
  Veltran engine(dir_);
  EXPECT_THROW(engine.run(), core::DatabaseError);
  expect_older("advisory.json");
}

// Three acceptance forms cover all three changes: a plain family and metric, a from_commit
// matching the trigger commit, and a since/until window holding 2024-03-02.
TEST_F(RunTest, EveryChangeAcceptedGivesTheAllClear) {
  small_workdir();
  knowledge_base();
  older_files();
  // The CI change is accepted from its trigger commit on, through the commit
  // list.
  accept({{{"family", "git"}, {"metric", "files_touched"}},
          {{"family", "ci"}, {"metric", "run_duration"}, {"from_commit", "a1b2c3d4e5"}},
          {{"family", "git"}, {"metric", "dispersion"}, {"since", "2024-03-01"}, {"until", "2024-03-03"}}});
  Veltran engine(dir_);
  const json result = engine.run();
  // The all-clear identifier hashes only the accepted count and the scope, not the period.
  const std::string id = core::sha256_hex(R"({"accepted":3,"scope":"tavren-engine"})").substr(0, 16);
  // accepted_metrics follows the changes' order by size. The advisory carries no evidence key, and
  // its status is "clear".
  EXPECT_EQ(read("advisory.json"), R"({
  "advisory_id": ")" + id + R"(",
  "scope": "tavren-engine",
  "generated_at": "2024-03-10T09:00:00Z",
  "period": {
    "from": "2024-03-02T10:00:00Z",
    "to": "2024-03-05T00:00:00Z"
  },
  "summary": {
    "significant_changes": 0,
    "accepted_changes": 3,
    "accepted_metrics": [
      "ci/run_duration",
      "git/files_touched",
      "git/dispersion"
    ],
    "families_affected": [],
    "known_patterns_matched": 0,
    "candidate_patterns_matched": 0,
    "event_groups": 0,
    "new_observations": 0
  },
  "changes": [],
  "event_groups": [],
  "pattern_matches": [],
  "candidate_patterns": [],
  "status": "clear"
})");
  // The raw package: the five lists without identifiers.
  const json evidence = json::parse(read("evidence.json"));
  // evidence.json still holds the five lists, in this order, without evidence_id or advisory_ref.
  std::vector<std::string> keys;
  for (const auto& [key, value] : evidence.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"commits", "files_affected", "tests_impacted", "dependencies_changed",
                                            "timeline"}));
  // Accepting changes leaves the timeline at its four entries.
  EXPECT_EQ(evidence["timeline"].size(), 4u);
  EXPECT_EQ(read("summary.txt"), "All clear \u2014 3 accepted deviation(s), no new issues detected.");
  // The all-clear path writes only advisory.json, evidence.json and summary.txt, and leaves the
  // chat and investigation texts as they were.
  expect_older("chat.txt");
  expect_older("investigation_prompt.txt");
  // Only two formats are reported, matching the files this path names.
  EXPECT_EQ(core::to_store(result["formats"]), "{\"json\": \"" + (dir_ / "phase5/advisory.json").string() +
                                                   "\", \"human\": \"" + (dir_ / "phase5/summary.txt").string() +
                                                   "\"}");
  keys.clear();
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  // This result lists human_summary before formats, unlike the main path's order.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "advisory", "human_summary", "formats"}));
  EXPECT_EQ(result["human_summary"], read("summary.txt"));
  EXPECT_EQ(core::to_indented(result["advisory"]), read("advisory.json"));

  // The all-clear path makes the output folder again when it has gone.
  fs::remove_all(dir_ / "phase5");
  // A second run with the same engine creates phase5 again, which the main path refuses to do.
  engine.run();
  EXPECT_EQ(read("summary.txt"), "All clear \u2014 3 accepted deviation(s), no new issues detected.");
}

TEST_F(RunTest, AnAcceptedChangeTakesTheMatchesOfOnlyItsMetric) {
  small_workdir();
  knowledge_base();
  Veltran engine(dir_);
  // Nothing accepted: every match stays.
  json advisory = engine.run()["advisory"];
  std::vector<std::string> descriptions;
  for (const json& m : advisory["pattern_matches"]) descriptions.push_back(m["description"].get<std::string>());
  EXPECT_EQ(descriptions, (std::vector<std::string>{"knowledge k-files", "knowledge k-build", "pattern p-mixed"}));
  EXPECT_EQ(advisory["summary"]["known_patterns_matched"], 3);
  // With the knowledge base, new_observations reads 0, where the same changes gave 3 without one.
  EXPECT_EQ(advisory["summary"]["new_observations"], 0);

  // Accepting run_duration drops the knowledge of run_duration alone; the
  // pattern stays for its dispersion.
  accept({{{"family", "ci"}, {"metric", "run_duration"}, {"commit", "a1b2c3d4e5"}}});
  // The same engine runs again and now reads the acceptance written just before.
  advisory = engine.run()["advisory"];
  descriptions.clear();
  for (const json& m : advisory["pattern_matches"]) descriptions.push_back(m["description"].get<std::string>());
  EXPECT_EQ(descriptions, (std::vector<std::string>{"knowledge k-files", "pattern p-mixed"}));
  // Accepting ci1's change also removes its event group, so event_groups falls to 1, and
  // known_patterns_matched falls to 2.
  EXPECT_EQ(core::to_store(advisory["summary"]),
            R"({"significant_changes": 2, "accepted_changes": 1, "accepted_metrics": ["ci/run_duration"], )"
            R"("families_affected": ["git"], "known_patterns_matched": 2, "candidate_patterns_matched": 0, )"
            R"("event_groups": 1, "new_observations": 0})");
  EXPECT_EQ(advisory["changes"].size(), 2u);
  // files_touched is now the largest remaining change.
  EXPECT_EQ(advisory["changes"][0]["metric"], "files_touched");
}

TEST_F(RunTest, TheIdentifierFollowsScopePeriodAndCount) {
  small_workdir();
  Veltran engine(dir_);
  const json first = engine.run()["advisory"];
  // An hour later the identifier stays the same while generated_at changes. Passing another scope
  // to run() gives another identifier.
  core::set_clock([] { return kNow + 1h; });
  const json second = engine.run()["advisory"];
  EXPECT_EQ(first["advisory_id"], second["advisory_id"]);
  EXPECT_NE(first["generated_at"], second["generated_at"]);
  EXPECT_NE(engine.run("elsewhere")["advisory"]["advisory_id"], first["advisory_id"]);

  // Other changes, same period and count: the same identifier.
  write_json("phase2/git_signals.json", json::array({sig("git", "files_touched", "g1", 40, 6.0),
                                                     sig("git", "change_locality", "g1", 0.5, -2.0),
                                                     sig("git", "files_touched", "g2", 3, 1.0)}));
  // The values and one metric differ, but the count stays 3 and the period is unchanged, so the
  // identifier is the same.
  EXPECT_EQ(engine.run()["advisory"]["advisory_id"], first["advisory_id"]);
}

TEST_F(RunTest, WithoutEventTimesThePeriodIsTheRunTime) {
  // "nowhere" names no event and "" names none, so neither signal has a time.
  write_json("phase2/git_signals.json",
             json::array({sig("git", "files_touched", "nowhere", 12, 3.0), sig("git", "dispersion", "", 1, 2.0)}));
  // This event has no observed_at key at all, and the run accepts it. An explicit null is refused,
  // as ErrorsAboutAnInputSayWhereItLies shows.
  write_event({{"event_id", "untimed"}, {"source_type", "pip"}});
  write_json("phase2/dependency_signals.json", json::array({sig("dependency", "dependency_count", "untimed", 9, 2.0)}));
  Veltran engine(dir_);
  // With no time found, both ends of the period are the run time, kNow.
  EXPECT_EQ(core::to_store(engine.run()["advisory"]["period"]),
            R"({"from": "2024-03-10T09:00:00Z", "to": "2024-03-10T09:00:00Z"})");
}

// Each family and metric keeps its signal with the largest absolute measure. On a tie the first
// signal seen wins and keeps its place. The changes are then ordered by size, with ties in
// first-seen order.
TEST_F(RunTest, OneChangePerFamilyAndMetricLargestFirst) {
  const struct {
    const char* name;
    json signals;
    json deviations;
  } cases[] = {
      {"the larger of one metric",
       {sig("git", "files_touched", "a", 1, 2.5), sig("git", "files_touched", "b", 1, -3.2)}, {-3.2}},
      {"the first on equal sizes, in its place",
       {sig("git", "files_touched", "a", 1, -2.5), sig("git", "dispersion", "b", 1, 2.0),
        sig("git", "files_touched", "c", 1, 2.5)},
       {-2.5, 2.0}},
      {"ordered by size, ties in first-seen order",
       {sig("git", "files_touched", "a", 1, 2.0), sig("git", "dispersion", "b", 1, 3.5),
        sig("git", "change_locality", "c", 1, -4.0), sig("git", "cochange_novelty_ratio", "d", 1, -3.5)},
       {-4.0, 3.5, -3.5, 2.0}},
  };
  // Each case rewrites the git file and uses a new engine, so no earlier case's signals remain.
  for (const auto& c : cases) {
    write_json("phase2/git_signals.json", c.signals);
    Veltran engine(dir_);
    json deviations = json::array();
    const json result = engine.run();
    for (const json& change : result["advisory"]["changes"]) deviations.push_back(change["deviation_stddev"]);
    EXPECT_EQ(deviations, c.deviations) << c.name;
  }
}

// The boolean observed value passes into the advisory and fails only as a text is rendered.
// Raising core::TypeError with all five older files intact shows that the texts are rendered
// before any file is replaced.
TEST_F(RunTest, ATextThatCannotBeRenderedLeavesTheOlderFiles) {
  // A value the texts cannot show (phase 2 may observe a boolean), on an
  // event the evidence does not find.
  write_json("phase2/ci_signals.json", json::array({sig("ci", "run_failed", "nowhere", true, 3.0)}));
  older_files();
  Veltran engine(dir_);
  EXPECT_THROW(engine.run(), core::TypeError);
  for (const char* name : {"advisory.json", "evidence.json", "summary.txt", "chat.txt", "investigation_prompt.txt"}) {
    expect_older(name);
  }
}

// A name refused as the five files take theirs (a sticky folder where one
// belongs to another user), whichever step it is, leaves every earlier file
// as it was: those renamed before it are put back. Once nothing is refused,
// the run writes all five.
TEST_F(RunTest, ARefusedNameLeavesTheOlderFiles) {
  small_workdir();
  knowledge_base();
  // Resets the commit seam when the test ends, even on a failed assertion, so later tests commit
  // without a hook.
  struct Undo {
    ~Undo() { core::detail::commit_seam() = {}; }
  } undo;
  const char* const names[] = {"advisory.json", "evidence.json", "summary.txt", "chat.txt",
                               "investigation_prompt.txt"};
  int failures = 0;
  // Run k refuses step k, counting from 0. Each call of the hook advances the counter, and only
  // the k-th call returns EPERM.
  for (int refused = 0;; ++refused) {
    SCOPED_TRACE("step " + std::to_string(refused) + " refused");
    older_files();
    int steps = 0;
    core::detail::commit_seam().before_step = [&](const fs::path&) { return steps++ == refused ? EPERM : 0; };
    try {
      Veltran(dir_).run();
    } catch (const std::system_error& e) {
      ++failures;
      // rfind(prefix, 0) == 0 checks that the message starts with "cannot replace " and the phase5
      // folder.
      EXPECT_EQ(std::string(e.what()).rfind("cannot replace " + (dir_ / "phase5").string() + "/", 0), 0u) << e.what();
      for (const char* name : names) expect_older(name);
    }
    // If the run took no more than k steps, nothing was refused and the run finished, so the loop
    // ends. With five files this means exactly five refused runs.
    if (steps <= refused) break;
  }
  EXPECT_EQ(failures, 5);
  // The last run, refused nothing, replaced all five files.
  for (const char* name : names) EXPECT_NE(read(name), std::string("older ") + name) << name;
}

// The expired entry leaves accepted_deviations.json only with the run's
// files. A run that fails after the clean-up, on an input, at a name of its
// own or at any step of the commit, leaves the file byte for byte as its
// user wrote it (the file a link leads to included), with nothing hidden
// beside it, tells no removal and still names the entry that accepts
// nothing.
TEST_F(RunTest, AFailingRunLeavesTheAcceptedDeviationsAsWritten) {
  using testing_support::accepted_lines;
  small_workdir();
  knowledge_base();
  // The name in the work directory, which is a link to the hand-written file when `linked` is
  // true.
  const fs::path name = dir_ / "accepted_deviations.json";
  struct Undo {
    ~Undo() { core::detail::commit_seam() = {}; }
  } undo;
  const struct {
    const char* name;
    std::function<void()> arrange;  // what stops the run, undone by the next case
  } cases[] = {
      {"a signal file that is no JSON", [&] { write("phase2/testing_signals.json", "[{"); }},
      {"a folder at phase5/chat.txt",
       [&] {
         fs::remove(dir_ / "phase5" / "chat.txt");
         fs::create_directories(dir_ / "phase5" / "chat.txt" / "inner");
       }},
      {"the first step of the commit refused",
       [&] { core::detail::commit_seam().before_step = [](const fs::path&) { return EPERM; }; }},
  };
  // Every failing case is tried with the acceptance file in place and behind a link.
  for (const bool linked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (linked ? ", linked" : ""));
      // Each case starts from only the older files, with no stray signal file and the default
      // seam, so only its own arrangement stops the run.
      fs::remove_all(dir_ / "phase5");
      older_files();
      fs::remove(dir_ / "phase2" / "testing_signals.json");
      core::detail::commit_seam() = {};
      // Returns the path that holds the content, which is the link's target when linked, and the
      // checks below read that file.
      const fs::path file = testing_support::write_hand_written_accepted(dir_, linked);
      c.arrange();
      // The log records what the run reports about the acceptance file, for comparison with the
      // lines that leave out the removal.
      testing_support::AcceptedLog log(file);
      EXPECT_ANY_THROW(Veltran(dir_).run());
      // The content and the link survive unchanged, and no hidden temporary file is left next to
      // either.
      EXPECT_EQ(core::read_file(file), testing_support::kHandWrittenAccepted);
      EXPECT_EQ(fs::is_symlink(name), linked);
      EXPECT_EQ(log.take_texts(), accepted_lines(name, /*removed=*/false));
      EXPECT_EQ(testing_support::hidden_files(dir_), std::vector<std::string>{});
      EXPECT_EQ(testing_support::hidden_files(file.parent_path()), std::vector<std::string>{});
      expect_older("advisory.json");
    }
  }
  // Refused at each step in turn, the six renames (the rewrite's first) are
  // all undone.
  int failures = 0;
  // Same refusal scheme as in ARefusedNameLeavesTheOlderFiles. Each refused step still leaves the
  // hand-written file and the older summary.
  for (int refused = 0;; ++refused) {
    SCOPED_TRACE("step " + std::to_string(refused) + " refused");
    older_files();
    const fs::path file = testing_support::write_hand_written_accepted(dir_, /*linked=*/false);
    int steps = 0;
    core::detail::commit_seam().before_step = [&](const fs::path&) { return steps++ == refused ? EPERM : 0; };
    testing_support::AcceptedLog log(file);
    try {
      Veltran(dir_).run();
    } catch (const std::system_error& e) {
      ++failures;
      EXPECT_EQ(core::read_file(file), testing_support::kHandWrittenAccepted);
      EXPECT_EQ(log.take_texts(), accepted_lines(name, /*removed=*/false));
      expect_older("summary.txt");
    }
    if (steps <= refused) break;
  }
  // Six refused runs count the acceptance rewrite as one more step than the five outputs.
  EXPECT_EQ(failures, 6);
}

// A run that ends well, with its files or early without them, rewrites the
// file as phase 5 always has (through a link, its mode kept), and tells the
// removal once the file is rewritten, before the entry that accepts nothing.
TEST_F(RunTest, ExpiredEntriesLeaveWithTheRunsFiles) {
  using testing_support::accepted_lines;
  small_workdir();
  knowledge_base();
  const fs::path name = dir_ / "accepted_deviations.json";
  const struct {
    const char* name;
    std::function<void()> arrange;  // applied after the cases before it
    const char* status;
  } cases[] = {
      {"an advisory", [] {}, "complete"},
      {"nothing significant",
       [&] {
         fs::remove(dir_ / "phase2" / "ci_signals.json");
         write_json("phase2/git_signals.json", json::array({sig("git", "files_touched", "g1", 12, 1.0)}));
       },
       "no_significant_changes"},
      {"no signals", [&] { fs::remove_all(dir_ / "phase2"); }, "no_signals"},
  };
  // The cases build on each other, so each arrangement applies on top of the earlier ones, and
  // every case runs with and without a link.
  for (const auto& c : cases) {
    c.arrange();
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (linked ? ", linked" : ""));
      const fs::path file = testing_support::write_hand_written_accepted(dir_, linked);
      struct stat before;
      // stat follows a link, so the mode compared is that of the file holding the content.
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      testing_support::AcceptedLog log(file);
      EXPECT_EQ(Veltran(dir_).run()["status"], c.status);
      // The rewritten content reaches the file a link leads to, and the link itself stays a link.
      EXPECT_EQ(core::read_file(file), testing_support::accepted_rewritten());
      EXPECT_EQ(fs::is_symlink(name), linked);
      struct stat after;
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      const std::vector<testing_support::AcceptedLog::Line> lines = log.take();
      std::vector<std::string> texts;
      for (const auto& line : lines) texts.push_back(line.text);
      EXPECT_EQ(texts, accepted_lines(name, /*removed=*/true));
      // The first reported line already sees the rewritten file, so the removal is told after the
      // rewrite.
      if (!lines.empty()) EXPECT_EQ(lines.front().file, testing_support::accepted_rewritten());
    }
  }
}

// An error about an input names where it lies: an event by its file and
// event_id, a signal by its file and its element there (whichever step meets
// it), a knowledge-base row by the file, the table and its key, and the value
// by its key or column. Nothing is written.
TEST_F(RunTest, ErrorsAboutAnInputSayWhereItLies) {
  // Knowledge-base errors name this path, the table and the row's key, which the test cannot know
  // in advance.
  const std::string db = (dir_ / "phase4" / "knowledge.db").string();
  // The ci file after the three git signals: a significant signal, one that
  // is not, and `third`, so that a count over all signals, or over the
  // significant ones, would name another element.
  auto ci_signals = [&](const json& third) {
    json quiet = sig("ci", "run_duration", "ci2", 300, 0.5);
    write_json("phase2/ci_signals.json", json::array({sig("ci", "run_duration", "ci1", 420.5, -4.25), quiet, third}));
  };
  // Builds a significant ci2 signal with one field replaced: signal[key], or signal[key][inner]
  // when inner is given.
  auto ci2_with = [](const char* key, const char* inner, json value) {
    json signal = sig("ci", "run_duration", "ci2", 300, 2.5);
    (inner == nullptr ? signal[key] : signal[key][inner]) = std::move(value);
    return signal;
  };
  const std::string ci_file = (dir_ / "phase2" / "ci_signals.json").string();
  // Builds the knowledge base, then edits its rows with raw SQL, so the run meets rows the store
  // would not have written.
  auto in_db = [&](const char* sql) {
    knowledge_base();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  };
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::vector<std::string> message;  // its parts, in order, from its start to its end
  } cases[] = {
      {"a commit's observed_at",
       [&] {
         // g2 is written again with a null observed_at, which must be refused even though g2's own
         // signal is not significant.
         write_event({{"event_id", "g2"},
                      {"source_family", "version_control"},
                      {"source_type", "git"},
                      {"observed_at", nullptr},
                      {"payload", {{"commit_hash", "f6e5d4c3"}, {"committed_at", "2024-03-04T08:00:00Z"}}}});
       },
       {(dir_ / "events" / "g2.json").string() + " (event 'g2'): observed_at must be a text, not null"}},
      // Refused as the file is read, whatever the event's family, as phases
      // 2 and 4 refuse it.
      {"an event without a time of its own",
       [&] {
         write_event({{"event_id", "err1"}, {"source_family", "error_tracking"}, {"observed_at", nullptr}});
         write_json("phase2/error_tracking_signals.json",
                    json::array({sig("error_tracking", "event_count", "err1", 40, 6.0)}));
       },
       {(dir_ / "events" / "err1.json").string() + " (event 'err1'): observed_at must be a text, not null"}},
      {"a stray event whose id is a number",
       [&] { write_event({{"event_id", 5}, {"source_family", "CI"}, {"payload", json::object()}}, "stray"); },
       {(dir_ / "events" / "stray.json").string() + " (event 5): event_id must be a text, not number"}},
      // Copied into the advisory as a change's description.
      {"an explanation's summary",
       [&] {
         write_json("phase3/explanations.json",
                    json::array({{{"engine_id", "git"},
                                  {"signal_ref", "g1"},
                                  {"summary", "This commit touched 12 files."},
                                  {"details", {{"metric", "files_touched"}}}},
                                 {{"engine_id", "ci"}, {"signal_ref", "ci1"}, {"summary", 5},
                                  {"details", {{"metric", "run_duration"}}}}}));
       },
       {(dir_ / "phase3" / "explanations.json").string() + " element 2: 'summary' must be a text, not number"}},
      // Shown as evidence of the commit.
      {"a commit's files",
       [&] {
         // The files are given as one string instead of a list.
         commit("g1", "a1b2c3d4e5", "Split", "2024-03-02T10:00:00Z", "2024-03-02T10:05:00Z", "src/parser.cc");
       },
       {(dir_ / "events" / "g1.json").string() + " (event 'g1'): payload.files must be a list of texts, not string"}},
      {"a deviation that is no map", [&] { ci_signals(ci2_with("deviation", nullptr, json::array({2.5}))); },
       {ci_file + " element 3: 'deviation' must be a map, not array"}},
      {"a significant signal's baseline", [&] { ci_signals(ci2_with("baseline", "mean", json::array({1}))); },
       {ci_file + " element 3: baseline.mean must be a number, not array"}},
      {"a significant signal without its baseline's stddev",
       [&] {
         // The baseline keeps mean and median but loses stddev.
         json signal = ci2_with("baseline", nullptr, {{"mean", 4.5}, {"median", 4}});
         ci_signals(signal);
       },
       {ci_file + " element 3: missing key 'baseline.stddev'"}},
      // Phase 3 shows the window's size in its sentence.
      {"a quiet signal without its window",
       [&] {
         // A signal below significance still needs its window.
         json quiet = sig("ci", "run_duration", "ci2", 300, 0.5);
         quiet.erase("window");
         ci_signals(quiet);
       },
       {ci_file + " element 3: missing key 'window'"}},
      {"a significant signal's observed value", [&] { ci_signals(ci2_with("observed", nullptr, "slow")); },
       {ci_file + " element 3: 'observed' must be a number, not string"}},
      {"a significant signal's metric, as matching reads it",
       [&] {
         knowledge_base();
         // The knowledge base is present, so pattern matching reads the numeric metric and reports
         // it.
         ci_signals(ci2_with("metric", nullptr, 143));
       },
       {ci_file + " element 3: 'metric' must be a text, not number"}},
      // Phase 3 refuses the same signal: the reference is the change's event.
      {"a significant signal's event_ref", [&] { ci_signals(ci2_with("event_ref", nullptr, 5)); },
       {ci_file + " element 3: 'event_ref' must be a text or null, not number"}},
      // Not significant (degenerate), but the latest of a change's metric.
      {"the measure of a change's latest signal",
       [&] {
         // The degenerate flag keeps this signal out of the significant ones, but it is still
         // run_duration's latest, so its text measure is read as element 2.
         json degenerate = ci2_with("deviation", "measure", "high");
         degenerate["deviation"]["degenerate"] = true;
         write_json("phase2/ci_signals.json",
                    json::array({sig("ci", "run_duration", "ci1", 420.5, -4.25), degenerate}));
       },
       {ci_file + " element 2: deviation.measure must be a number or null, not string"}},
      {"a flag that is a text", [&] { ci_signals(ci2_with("deviation", "degenerate", "no")); },
       {ci_file + " element 3: deviation.degenerate must be a boolean, not string"}},
      {"a knowledge row's sources",
       [&] { in_db("UPDATE knowledge SET sources = '\"git\"' WHERE fingerprint = 'k-files'"); },
       {db + ": table knowledge, knowledge_id '", "': sources must be a list, not string"}},
      {"a pattern row's metrics", [&] { in_db("UPDATE patterns SET metrics = '['"); },
       {db + ": table patterns, pattern_id '", "', column metrics: invalid JSON at offset 1: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh work directory, so earlier spoils cannot add to its error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    small_workdir();
    c.spoil();
    Veltran engine(dir_);
    try {
      engine.run();
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      const std::string what = e.what();
      // Message parts must appear in order, each after the end of the one before, and the first
      // must start the message.
      std::size_t at = 0;
      for (std::size_t i = 0; i < c.message.size(); ++i) {
        const std::size_t found = what.find(c.message[i], at);
        EXPECT_TRUE(i == 0 ? found == 0 : found != std::string::npos) << what;
        if (found == std::string::npos) break;
        at = found + c.message[i].size();
      }
      // A single part must be the whole message, not just its start.
      if (c.message.size() == 1) {
        EXPECT_EQ(what, c.message[0]);
      }
    }
    // phase5 must be empty afterwards, because nothing was written.
    EXPECT_TRUE(fs::is_empty(dir_ / "phase5"));
  }
}

// A work directory whose name is not UTF-8 (a byte 0xFF) is analysed as any
// other; the paths the results give show that byte as U+FFFD, as the texts
// do, so that a caller can print them as JSON.
TEST_F(RunTest, PathsThatAreNotUtf8ComeBackAsTexts) {
  const fs::path base = dir_;
  // Puts dir_ back to the base directory when the test ends, so the fixture's cleanup works on
  // that.
  struct Restore {
    fs::path& dir;
    fs::path base;
    ~Restore() { dir = base; }
  } restore{dir_, base};
  // The literal is split so that 'd' is not read as one more hex digit of the \xff escape.
  dir_ = base / "w\xff" "d";
  // The displayed path holds the UTF-8 bytes of U+FFFD where the real path holds 0xFF.
  const std::string shown = (base / "w\xef\xbf\xbd" "d" / "phase5").string();
  small_workdir();
  Veltran engine(dir_);
  const json result = engine.run();
  EXPECT_EQ(result["formats"]["json"], shown + "/advisory.json");
  EXPECT_EQ(result["formats"]["investigation"], shown + "/investigation_prompt.txt");
  // The files themselves are written under the real, non-UTF-8 path.
  EXPECT_TRUE(fs::exists(dir_ / "phase5" / "advisory.json"));
  // Printing the result as JSON does not throw, so it holds only valid UTF-8.
  EXPECT_NO_THROW(core::to_indented(result));

  fs::copy_file(dir_ / "phase5" / "advisory.json", base / "before.json");
  // verify() checks an advisory copied out of phase5 against the same scope, and its result paths
  // are shown the same way.
  const json verified = engine.verify("tavren-engine", (base / "before.json").string());
  EXPECT_EQ(verified["status"], "verified");
  EXPECT_EQ(verified["formats"]["verification_json"], shown + "/verification.json");
  EXPECT_EQ(verified["formats"]["verification_text"], shown + "/verification.txt");
  EXPECT_NO_THROW(core::to_indented(verified));
}

TEST_F(RunTest, TheMainPathWritesOnlyIntoItsOwnFolder) {
  small_workdir();
  Veltran engine(dir_);
  fs::remove_all(dir_ / "phase5");
  // With phase5 gone, the main path raises std::system_error instead of creating the folder,
  // unlike the all-clear path.
  EXPECT_THROW(engine.run(), std::system_error);
  EXPECT_FALSE(fs::exists(dir_ / "phase5"));
}

}  // namespace
}  // namespace veltran
