/*
 * Tests diff_advisories, which compares a before advisory with an after one and sorts each
 * family/metric pair into five lists: resolved, persisting, new, regressions and accepted. Results
 * are compared as core::to_store text, which checks both the list contents and the number form,
 * such as 2 against 2.0. Further tests check that missing keys count as empty and that pairs match
 * on their two fields, not on joined text. They also check that malformed input raises KeyError or
 * TypeError. The message names the side, the change by its 1-based position, and, when Names is
 * given, the caller's own wording for each side.
 */
#include "tavren/history.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"

namespace tavren::history {
namespace {

using core::json;

// The "normal" entry never shows up in the expected output; only family, metric and deviation
// matter. The deviation is json so that tests can pass text or null as well.
json change(const char* family, const char* metric, json deviation) {
  return {{"family", family}, {"metric", metric}, {"normal", {{"mean", 1}}}, {"deviation_stddev", deviation}};
}

// Traced: git/files_touched is missing after and not accepted, so it is resolved. ci/run_duration
// shrinks from 4.0 to 2.1 in size, so it persists with improved true. testing/skip_rate is 2 and
// -2, the same size, so improved is false; it persists although it is now accepted. schema_churn
// grows from 2.5 to 2.75, so improved is false.
TEST(DiffAdvisoriesTest, SortsChangesIntoTheFiveLists) {
  // Further: coverage/line_rate is only after, so it is new, using its first deviation -3.0.
  // vulnerability_count was accepted before and is back, so it is a regression.
  // deployment/asset_count left and is in the after accepted_metrics, so it is accepted.
  // Persisting keeps the before order: ci, testing, schema.
  const json before = {
      {"advisory_id", "b"},
      {"summary", {{"significant_changes", 4}, {"accepted_metrics", {"security/vulnerability_count"}}}},
      {"changes",
       {change("git", "files_touched", 3.5), change("ci", "run_duration", -4.0), change("testing", "skip_rate", 2),
        change("deployment", "asset_count", 4.0), change("git", "files_touched", 9.9),
        change("schema", "schema_churn", 2.5)}},
  };
  // Accepted now: a pair that left the changes for it, and one that is still
  // among them (which only a hand-made advisory has), which persists.
  const json after = {
      {"advisory_id", "a"},
      {"summary", {{"accepted_metrics", {"deployment/asset_count", "testing/skip_rate"}}}},
      {"changes",
       {change("coverage", "line_rate", -3.0), change("testing", "skip_rate", -2), change("ci", "run_duration", -2.1),
        change("security", "vulnerability_count", 5), change("coverage", "line_rate", 7.0),
        change("schema", "schema_churn", -2.75)}},
  };
  // The first change of a pair counts; a deviation as large as before is not
  // an improvement; integers stay integers.
  EXPECT_EQ(core::to_store(diff_advisories(before, after)),
            R"({"resolved": [{"family": "git", "metric": "files_touched", "was_deviation": 3.5}], )"
            R"("persisting": [{"family": "ci", "metric": "run_duration", "was_deviation": -4.0, )"
            R"("now_deviation": -2.1, "improved": true}, )"
            R"({"family": "testing", "metric": "skip_rate", "was_deviation": 2, "now_deviation": -2, )"
            R"("improved": false}, )"
            R"({"family": "schema", "metric": "schema_churn", "was_deviation": 2.5, "now_deviation": -2.75, )"
            R"("improved": false}], )"
            R"("new": [{"family": "coverage", "metric": "line_rate", "deviation_stddev": -3.0}], )"
            R"("regressions": [{"family": "security", "metric": "vulnerability_count", "deviation_stddev": 5}], )"
            R"("accepted": [{"family": "deployment", "metric": "asset_count", "was_deviation": 4.0}]})");
}

TEST(DiffAdvisoriesTest, MissingChangesAndSummaryCountAsEmpty) {
  const json empty = json::object();
  const json after = {{"changes", {change("git", "dispersion", 1.9)}}};
  // Both sides empty still yields all five lists as empty arrays, in a fixed key order.
  EXPECT_EQ(core::to_store(diff_advisories(empty, empty)),
            R"({"resolved": [], "persisting": [], "new": [], "regressions": [], "accepted": []})");
  // Anything only in the after advisory is new and keeps the key deviation_stddev.
  EXPECT_EQ(core::to_store(diff_advisories(empty, after)),
            R"({"resolved": [], "persisting": [], )"
            R"("new": [{"family": "git", "metric": "dispersion", "deviation_stddev": 1.9}], "regressions": [], )"
            R"("accepted": []})");
  // Anything only in the before advisory is resolved, and its deviation is renamed was_deviation.
  EXPECT_EQ(core::to_store(diff_advisories(after, empty)),
            R"({"resolved": [{"family": "git", "metric": "dispersion", "was_deviation": 1.9}], )"
            R"("persisting": [], "new": [], "regressions": [], "accepted": []})");
}

// Both changes join to "a/b/c", yet they count as different pairs, so one is resolved and the
// other new. accepted_metrics, by contrast, are written as family/metric text.
TEST(DiffAdvisoriesTest, APairIsFamilyAndMetricNotTheirJoinedText) {
  const json before = {{"changes", {change("a/b", "c", 2.0)}}};
  const json after = {{"changes", {change("a", "b/c", 2.0)}}};
  const json diff = diff_advisories(before, after);
  EXPECT_EQ(diff["resolved"].size(), 1u);
  EXPECT_EQ(diff["persisting"].size(), 0u);
  EXPECT_EQ(diff["new"].size(), 1u);
}

// Rows are matched by substring, so some give only the tail of a message. A missing key raises
// KeyError, and a wrong type raises TypeError. Change numbers count from 1, so the stray 3, the
// second element, is "change 2".
TEST(DiffAdvisoriesTest, BadShapesAreRefusedNamingSideAndChange) {
  const json good = {{"changes", {change("git", "files_touched", 2.0)}}};
  json no_metric = change("git", "files_touched", 2.0);
  no_metric.erase("metric");
  json no_deviation = change("git", "files_touched", 2.0);
  no_deviation.erase("deviation_stddev");
  const struct {
    json before;
    json after;
    // True when the row must raise core::KeyError rather than core::TypeError.
    bool key_error;
    const char* message;
  } cases[] = {
      {json::array(), good, false, "the before advisory must be a map, not array"},
      {good, "advisory", false, "the after advisory must be a map, not string"},
      {{{"changes", nullptr}}, good, false, "'changes' of the before advisory must be a list, not null"},
      {good, {{"changes", {good["changes"][0], 3}}}, false, "change 2 of the after advisory must be a map"},
      {{{"changes", {no_metric}}}, good, true, "missing key 'metric' in change 1 of the before advisory"},
      {good, {{"changes", {no_deviation}}}, true, "missing key 'deviation_stddev' in change 1 of the after advisory"},
      {{{"changes", {change("git", "files_touched", "high")}}}, good, false,
       "change 1 of the before advisory: 'deviation_stddev' must be a number, not string"},
      {{{"changes", {change("git", "files_touched", nullptr)}}}, good, false,
       "'deviation_stddev' must be a number, not null"},
      {good, {{"changes", {json{{"family", 1}, {"metric", "m"}, {"deviation_stddev", 1}}}}}, false,
       "change 1 of the after advisory: 'family' must be a text, not number"},
      {{{"summary", {{"accepted_metrics", "git/files_touched"}}}}, good, false,
       "'summary.accepted_metrics' of the before advisory must be a list, not string"},
      {{{"summary", {{"accepted_metrics", {1}}}}}, good, false,
       "'summary.accepted_metrics' of the before advisory must hold texts, not number"},
      {good, {{"summary", json::array()}}, false, "'summary' of the after advisory must be a map, not array"},
      {good, {{"summary", {{"accepted_metrics", nullptr}}}}, false,
       "'summary.accepted_metrics' of the after advisory must be a list, not null"},
  };
  for (const auto& c : cases) {
    try {
      diff_advisories(c.before, c.after);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const core::KeyError& e) {
      // A KeyError on a row that expects a TypeError fails here, and a TypeError on a KeyError row
      // fails below.
      EXPECT_TRUE(c.key_error) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } catch (const core::TypeError& e) {
      EXPECT_FALSE(c.key_error) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A caller that read an advisory from a file has the errors name the file.
TEST(DiffAdvisoriesTest, ErrorsNameTheAdvisoriesAsTheCallerNamesThem) {
  const json good = {{"changes", {change("git", "files_touched", 2.0)}}};
  // The first text replaces "the before advisory" in messages, and the second replaces "the after
  // advisory".
  const Names names{"the previous advisory /tmp/b.json", "the current advisory"};
  const struct {
    json before;
    json after;
    const char* message;
  } cases[] = {
      {{{"changes", {7}}}, good, "change 1 of the previous advisory /tmp/b.json must be a map, not number"},
      {{{"summary", {{"accepted_metrics", "x"}}}}, good,
       "'summary.accepted_metrics' of the previous advisory /tmp/b.json must be a list, not string"},
      {good, {{"changes", nullptr}}, "'changes' of the current advisory must be a list, not null"},
  };
  for (const auto& c : cases) {
    try {
      diff_advisories(c.before, c.after, names);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const core::TypeError& e) {
      // EXPECT_STREQ demands the whole message, unlike the substring check above, so nothing may
      // be added before or after the caller's names.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace tavren::history
