// The significance filter and the change entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "veltran/veltran.h"
#include "workdir.h"

namespace veltran {
namespace {

using core::json;

// The tests use the fixture's dir_, write_event and write_json to lay out a work directory.
class ChangesTest : public testing_support::WorkDirTest {};

// Builds a CI signal with the deviation object given whole, so each case can vary measure,
// degenerate and unit separately.
json with_measure(const char* id, const char* metric, json deviation) {
  return {{"engine_id", "ci"}, {"metric", metric}, {"event_ref", id}, {"deviation", deviation}};
}

// At the default threshold, |measure| 1.5 passes on either sign and 1.49 fails. degenerate true, a
// null measure and a missing measure all drop a signal, and direct_count never passes.
// run_duration passes up to |100000| inclusive and fails beyond it, while suite_duration at 250000
// passes.
TEST_F(ChangesTest, FilterBoundaries) {
  const struct {
    json signal;
    bool significant;
  } cases[] = {
      {with_measure("plus", "m", {{"measure", 1.5}}), true},
      {with_measure("minus", "m", {{"measure", -1.5}}), true},
      {with_measure("integer", "m", {{"measure", 2}}), true},
      {with_measure("below", "m", {{"measure", 1.49}}), false},
      {with_measure("below-minus", "m", {{"measure", -1.49}}), false},
      {with_measure("degenerate", "m", {{"measure", 9.0}, {"degenerate", true}}), false},
      {with_measure("not-degenerate", "m", {{"measure", 9.0}, {"degenerate", false}}), true},
      {with_measure("null", "m", {{"measure", nullptr}}), false},
      {with_measure("no-measure", "m", {{"unit", "modified_zscore"}}), false},
      {{{"engine_id", "ci"}, {"metric", "m"}, {"event_ref", "no-deviation"}}, false},
      {with_measure("direct", "direct_count", {{"measure", 9.0}}), false},
      {with_measure("run-limit", "run_duration", {{"measure", 100000}}), true},
      {with_measure("run-limit-minus", "run_duration", {{"measure", -100000.0}}), true},
      {with_measure("run-beyond", "run_duration", {{"measure", 100001}}), false},
      {with_measure("run-far", "run_duration", {{"measure", -250000.0}}), false},
      {with_measure("run-small", "run_duration", {{"measure", 1.6}}), true},
      {with_measure("other-far", "suite_duration", {{"measure", 250000.0}}), true},
      // Unit, family and confidence play no part.
      {with_measure("degenerate-unit", "m", {{"measure", 3.0}, {"unit", "degenerate"}}), true},
      {{{"event_ref", "bare"}, {"deviation", {{"measure", 2.0}}}}, true},
  };
  json signals = json::array();
  std::vector<std::string> expected;
  // The expected references follow the input order, so the test also checks that the filter keeps
  // order.
  for (const auto& c : cases) {
    signals.push_back(c.signal);
    if (c.significant) expected.push_back(c.signal["event_ref"].get<std::string>());
  }
  // Duplicates are not removed: the copy of "plus" must come out a second time, at the end.
  signals.push_back(signals[0]);  // a repeated signal is kept twice
  expected.push_back("plus");

  Veltran engine(dir_);
  std::vector<std::string> kept;
  for (const json& s : engine._filter_significant(signals)) kept.push_back(s["event_ref"].get<std::string>());
  EXPECT_EQ(kept, expected);
  // An empty array gives an empty result.
  EXPECT_TRUE(engine._filter_significant(json::array()).empty());
}

TEST_F(ChangesTest, FilterUsesTheEngineThreshold) {
  // With a threshold of 2, 1.99 fails and -2 passes: the comparison is on the absolute value and
  // includes the threshold itself.
  Veltran engine(dir_, 2);
  const json signals = {with_measure("a", "m", {{"measure", 1.99}}), with_measure("b", "m", {{"measure", -2}})};
  const json kept = engine._filter_significant(signals);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["event_ref"], "b");
}

// A git signal with observed 12 and event_ref g1; only the baseline and the measure vary between
// cases.
json git_signal(json baseline, json measure) {
  return {{"engine_id", "git"},
          {"source_type", "git"},
          {"metric", "files_touched"},
          {"baseline", baseline},
          {"observed", 12},
          {"deviation", {{"measure", measure}, {"unit", "modified_zscore"}, {"degenerate", false}}},
          {"event_ref", "g1"}};
}

// The normal fields round to 4 decimals and the deviation to 2. The double nearest 2.675 lies just
// below it, so it gives 2.67, and the exact tie 0.125 goes to even, 0.12. A missing median is
// filled from the mean and a missing mad from 0. Integers stay integers, and -0.001 keeps its sign
// as -0.0.
TEST_F(ChangesTest, NormalRangeAndDeviationAreRoundedLikeTheReports) {
  const struct {
    json baseline;
    json measure;
    const char* normal;
    const char* deviation;
  } cases[] = {
      {{{"mean", 2}, {"stddev", 0.47140452}, {"median", 2}, {"mad", 0}}, 2.675,
       R"({"mean": 2, "stddev": 0.4714, "median": 2, "mad": 0})", "2.67"},
      {{{"mean", 2.00004}, {"stddev", 1}}, 0.125, R"({"mean": 2.0, "stddev": 1, "median": 2.0, "mad": 0})", "0.12"},
      {{{"mean", 0.3333333}, {"stddev", 0.0}, {"median", 0.11115}, {"mad", 0.5}}, -3.14,
       R"({"mean": 0.3333, "stddev": 0.0, "median": 0.1111, "mad": 0.5})", "-3.14"},
      {{{"mean", 1.5}, {"stddev", 2.5}, {"median", 1}, {"mad", 0.00004}}, -0.001,
       R"({"mean": 1.5, "stddev": 2.5, "median": 1, "mad": 0.0})", "-0.0"},
      {{{"mean", 3}, {"stddev", 0}}, 4, R"({"mean": 3, "stddev": 0, "median": 3, "mad": 0})", "4"},
      {{{"mean", 1}, {"stddev", 1}}, 0.47140452, R"({"mean": 1, "stddev": 1, "median": 1, "mad": 0})", "0.47"},
  };
  Veltran engine(dir_);
  for (const auto& c : cases) {
    // The empty explanations and the absent events leave the description and trigger fields out of
    // what is checked.
    const json change = engine._format_change(git_signal(c.baseline, c.measure), {});
    // Comparing stored text rather than JSON values tells 2 apart from 2.0.
    EXPECT_EQ(core::to_store(change["normal"]), c.normal) << c.baseline.dump();
    EXPECT_EQ(core::to_store(change["deviation_stddev"]), c.deviation) << c.measure.dump();
  }
}

// A full baseline, so none of its fields needs filling in; it is shared by the git and CI
// fixtures.
const json kBaseline = {{"mean", 5}, {"stddev", 1.5}, {"median", 5}, {"mad", 1}};

// For git, the time is the payload's committed_at (09:56:53) rather than the event's observed_at
// (10:00:00), and the files keep their payload order, unsorted.
TEST_F(ChangesTest, GitTriggerGivesCommitMessageFilesAndCommitTime) {
  write_event({{"event_id", "g1"},
               {"source_family", "version_control"},
               {"source_type", "git"},
               {"observed_at", "2024-03-05T10:00:00Z"},
               {"payload",
                {{"commit_hash", "e14e625"},
                 {"message", "Tidy up auth imports"},
                 {"committed_at", "2024-03-05T09:56:53Z"},
                 {"files", {"src/b.py", "src/a.py", "docs/auth.md"}}}}});
  write_json("phase3/explanations.json",
             json::array({{{"engine_id", "git"}, {"signal_ref", "g1"}, {"summary", "This commit touched 12 files."},
                           {"details", {{"metric", "files_touched"}}}}}));
  Veltran engine(dir_);
  // The description comes from the explanation whose signal_ref is g1.
  const json change = engine._format_change(git_signal(kBaseline, 3.456), engine._load_explanations(),
                                            engine._load_events());
  // The exact indented text also pins the order of the keys.
  EXPECT_EQ(core::to_indented(change), R"({
  "family": "git",
  "metric": "files_touched",
  "normal": {
    "mean": 5,
    "stddev": 1.5,
    "median": 5,
    "mad": 1
  },
  "current": 12,
  "deviation_stddev": 3.46,
  "deviation_unit": "modified_zscore",
  "description": "This commit touched 12 files.",
  "event_ref": "g1",
  "trigger_commit": "e14e625",
  "commit_message": "Tidy up auth imports",
  "observed_at": "2024-03-05T09:56:53Z",
  "trigger_files": [
    "src/b.py",
    "src/a.py",
    "docs/auth.md"
  ]
})");
}

json ci_signal(const char* ref) {
  return {{"engine_id", "ci"},
          {"metric", "run_duration"},
          {"baseline", kBaseline},
          {"observed", 420.5},
          {"deviation", {{"measure", -2.0}}},
          {"event_ref", ref}};
}

TEST_F(ChangesTest, CiTriggerGivesTheTriggerCommitAndNoFiles) {
  // For CI, the commit comes from payload.trigger and the time from timing.created_at, not
  // started_at or observed_at; the payload's own files are ignored.
  write_event({{"event_id", "c1"},
               {"source_family", "ci"},
               {"source_type", "github_actions"},
               {"observed_at", "2024-03-06T17:57:56Z"},
               {"payload",
                {{"files", {"ignored.py"}},
                 {"timing", {{"created_at", "2024-03-06T17:52:21Z"}, {"started_at", "2024-03-06T17:52:37Z"}}},
                 {"trigger", {{"commit_sha", "f67a677"}, {"commit_message", "Fix off-by-one"}}}}}});
  // c2 has no payload at all, which exercises the fallbacks checked at the end of the test.
  write_event({{"event_id", "c2"}, {"source_type", "github_actions"}, {"observed_at", "2024-03-07T00:00:00Z"}});
  Veltran engine(dir_);
  const KeyedRecords events = engine._load_events();
  const json change = engine._format_change(ci_signal("c1"), {}, events);
  EXPECT_EQ(change["trigger_commit"], "f67a677");
  EXPECT_EQ(change["commit_message"], "Fix off-by-one");
  EXPECT_EQ(change["observed_at"], "2024-03-06T17:52:21Z");
  EXPECT_EQ(change["trigger_files"], json::array());
  EXPECT_EQ(change["deviation_stddev"], -2.0);
  // A deviation without a unit is reported as modified_zscore.
  EXPECT_EQ(change["deviation_unit"], "modified_zscore");  // the default
  EXPECT_EQ(change["description"], "");

  // No payload and no trigger: empty texts; the event time falls back to
  // observed_at.
  const json bare = engine._format_change(ci_signal("c2"), {}, events);
  EXPECT_EQ(bare["trigger_commit"], "");
  EXPECT_EQ(bare["commit_message"], "");
  // Without timing, the event time falls back to the event's observed_at.
  EXPECT_EQ(bare["observed_at"], "2024-03-07T00:00:00Z");
}

TEST_F(ChangesTest, NoEventMeansEmptyTriggerFields) {
  write_event({{"event_id", "c1"}, {"source_type", "github_actions"}, {"observed_at", "2024-03-06"}});
  // The file named ".json" stores an event under the empty key, so the empty-reference case shows
  // that an empty event_ref is not looked up.
  write_json("events/.json", {{"source_type", "git"}, {"payload", {{"commit_hash", "under the empty key"}}}});
  Veltran engine(dir_);
  const KeyedRecords events = engine._load_events();
  // Makes sure the empty key really exists; without it, the third case would prove nothing.
  ASSERT_NE(events.find(""), nullptr);
  const struct {
    const char* name;
    json signal;
    const KeyedRecords* events;
  } cases[] = {
      {"reference not in the events", ci_signal("elsewhere"), &events},
      {"no events", ci_signal("c1"), nullptr},
      {"empty reference", ci_signal(""), &events},
  };
  for (const auto& c : cases) {
    // With no events, the two-argument overload is used.
    const json change = c.events ? engine._format_change(c.signal, {}, *c.events) : engine._format_change(c.signal, {});
    EXPECT_EQ(change["trigger_commit"], "") << c.name;
    EXPECT_EQ(change["commit_message"], "") << c.name;
    EXPECT_EQ(change["observed_at"], "") << c.name;
    EXPECT_EQ(change["trigger_files"], json::array()) << c.name;
  }
}

// Explanations are found first by signal_ref, then by the (family, metric) pair. For the pair,
// c0's entry serves, the first of the three listed.
TEST_F(ChangesTest, ExplanationOfTheSignalFirstThenOfItsMetric) {
  write_json("phase3/explanations.json",
             json::array({
                 {{"engine_id", "ci"}, {"signal_ref", "c0"}, {"summary", "family and metric"},
                  {"details", {{"metric", "run_duration"}}}},
                 {{"engine_id", "ci"}, {"signal_ref", "c1"}, {"summary", "this signal"},
                  {"details", {{"metric", "run_duration"}}}},
                 {{"engine_id", "ci"}, {"signal_ref", "c2"}, {"details", {{"metric", "run_duration"}}}},
             }));
  Veltran engine(dir_);
  const KeyedRecords explanations = engine._load_explanations();
  const struct {
    const char* ref;
    const char* description;
  } cases[] = {
      {"c1", "this signal"},
      {"c9", "family and metric"},  // only the two-part key
      {"", "family and metric"},    // ":ci:run_duration" is never stored
      {"c2", ""},                   // found, without a summary
  };
  for (const auto& c : cases) {
    // c2 is found by its own reference, so its missing summary gives "" rather than the pair's
    // text.
    EXPECT_EQ(engine._format_change(ci_signal(c.ref), explanations)["description"], c.description) << c.ref;
  }
  // With no explanations at all, the description is empty.
  EXPECT_EQ(engine._format_change(ci_signal("c1"), KeyedRecords{})["description"], "");
}

}  // namespace
}  // namespace veltran
