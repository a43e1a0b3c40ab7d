/*
 * Tests how the engine finds co-occurrence candidates. One pass pairs metrics of different
 * families whose events share a commit, and the other pass pairs those that share only a time
 * window. The fixture writes git and CI event files that share commit names and builds the
 * matching signal lists. Each test constructs a Sondrel on the work directory, sometimes with
 * parameters, calls _discover_cooccurrences on the signals, checks the candidates and closes the
 * engine. Tests that loop over cases delete the events folder first, so files from an earlier case
 * cannot join the next one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "captured_log.h"
#include "core/errors.h"
#include "sondrel/fingerprint.h"
#include "sondrel/sondrel.h"
#include "sondrel_test_support.h"

namespace sondrel {
namespace {

using namespace testing_support;

// Pads i to at least two digits after the prefix, e.g. ("g", 3) gives "g03" and ("", 12) gives
// "12". The 16-byte buffer fits the short prefixes used here, and snprintf would cut a longer
// result.
std::string two_digits(const char* prefix, int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%02d", prefix, i);
  return text;
}

// Adds helpers on top of WorkDirTest's directory: commit_pairs writes events and builds signals,
// while refs and concat build the expected signal_refs lists.
class CooccurrenceTest : public WorkDirTest {
 protected:
  // Commit c<i> with its git event g<i> and its CI run r<i>, both on day
  // i + 1 of January 2024; the signals: git.files_touched = xs[i] at g<i>,
  // ci.run_duration = ys[i] at r<i>.
  json commit_pairs(const std::vector<double>& xs, const std::vector<double>& ys) {
    json signals = json::array();
    // Event files are written only in this loop, so ys must be no longer than xs or CI signals
    // would name runs with no event. An empty ys, as in MetricsOfOneFamilyNeverPair, yields git
    // signals only.
    for (std::size_t i = 0; i < xs.size(); ++i) {
      // Index i becomes day i + 1, e.g. i = 0 gives "2024-01-01" and i = 29 gives "2024-01-30", so
      // a list may hold at most 31 values.
      const std::string day = "2024-01-" + two_digits("", static_cast<int>(i) + 1);
      // The git event at 10:00 and the CI run at 12:00 share both the commit c<i> and the UTC day.
      write_event(two_digits("g", i) + ".json", git_event(two_digits("g", i), two_digits("c", i), day + "T10:00:00Z"));
      write_event(two_digits("r", i) + ".json", ci_event(two_digits("r", i), two_digits("c", i), day + "T12:00:00Z"));
      signals.push_back(signal("git", "files_touched", xs[i], two_digits("g", i)));
    }
    for (std::size_t i = 0; i < ys.size(); ++i) signals.push_back(signal("ci", "run_duration", ys[i], two_digits("r", i)));
    return signals;
  }
  // For example, ("g", 10) gives "g00" through "g09".
  static json refs(const char* prefix, int count) {
    json out = json::array();
    for (int i = 0; i < count; ++i) out.push_back(two_digits(prefix, i));
    return out;
  }
  // Takes a by value, so the caller's array is left unchanged.
  static json concat(json a, const json& b) {
    for (const json& v : b) a.push_back(v);
    return a;
  }
};

TEST_F(CooccurrenceTest, CommitPassAcceptsByCorrelation) {
  // 8 commits where both deviate, 22 where neither does.
  const std::vector<double> xs = {2.0,  2.5,  3.0,  3.5,   4.0,  4.5,  5.0,  5.5, -1.25, 0.5, -0.5, 1.25, 0.25, -0.75, 1.0,
                                  0.0,  -1.0, 0.75, -0.25, -1.25, 0.5, -0.5, 1.25, 0.25, -0.75, 1.0, 0.0, -1.0, 0.75, -0.25};
  const std::vector<double> ys = {1.6,   2.9,  2.6,  3.9,  3.6,   4.9,   4.6,  5.9,   -0.82, 0.45, -0.45,
                                  0.82,  -0.08, -0.17, 0.3, 0.2,   -0.7,  0.57, -0.33, -0.42, 0.05, -0.05,
                                  0.42,  0.33, -0.57, 0.7, -0.2,  -0.3,  0.17, 0.08};
  const json signals = commit_pairs(xs, ys);
  Sondrel engine(dir_);
  const std::vector<json> found = engine._discover_cooccurrences(signals);
  // The same pair shares every day as well: the temporal pass leaves it alone.
  ASSERT_EQ(found.size(), 1u);
  const json want = {
      {"fingerprint",
       compute_fingerprint({{"git", "files_touched", "increased"}, {"ci", "run_duration", "increased"}})},
      {"scope", "local"},
      {"discovery_method", "statistical"},
      {"alignment", "commit_sha"},
      {"pattern_type", "co_occurrence"},
      {"sources", {"ci", "git"}},
      {"metrics", {"files_touched", "run_duration"}},
      {"description_statistical",
       "Signals git.files_touched and ci.run_duration co-occur with correlation 0.97 across 8 commit-aligned "
       "observations (of 30 shared commits)."},
      {"correlation_strength", 0.9732},
      {"raw_correlation", 0.9732},
      {"confidence_weight", 1.0},
      {"lift", nullptr},
      {"accepted_via", "correlation"},
      {"occurrence_count", 8},
      {"signal_refs", concat(refs("g", 10), refs("r", 10))},
      {"first_seen", "2025-03-01T12:00:00Z"},
      {"last_seen", "2025-03-01T12:00:00Z"},
      {"confidence_tier", "statistical"},
      {"confidence_status", "emerging"},
  };
  // Compares the two as indented text, so every field and its number formatting must match and a
  // mismatch prints as readable text.
  EXPECT_EQ(core::to_indented(found[0]), core::to_indented(want));
  engine.close();
}

TEST_F(CooccurrenceTest, CommitPassAcceptsByLiftWhenTheWeightedCorrelationFails) {
  // Each metric deviates on the same 6 of 12 commits: lift 2.0. With 12
  // observations the weight is 0.4, so the correlation test fails.
  const json signals = commit_pairs({2.0, -2.5, 3.0, 1.8, -1.9, 2.2, 0.1, 0.2, -0.3, 0.4, 0.0, -0.1},
                                    {1.7, 2.0, -2.4, 3.1, 1.6, -1.8, 0.3, -0.2, 0.1, 0.0, 0.5, -0.4});
  Sondrel engine(dir_);
  const std::vector<json> found = engine._discover_cooccurrences(signals);
  ASSERT_EQ(found.size(), 1u);
  const json& c = found[0];
  EXPECT_EQ(c["description_statistical"],
            "Signals git.files_touched and ci.run_duration co-deviate 2.0x more than expected by chance across 6 "
            "commit-aligned observations (of 12 shared commits, lift=2.00).");
  // This is the raw correlation times the weight: -0.4297 × 0.4 = -0.17188, which is stored as
  // -0.1719.
  EXPECT_EQ(c["correlation_strength"], -0.1719);
  EXPECT_EQ(c["raw_correlation"], -0.4297);
  // 0.4 is 12 / 30; with the 30 commits of the previous test the weight reaches 1.0.
  EXPECT_EQ(c["confidence_weight"], 0.4);
  // Each metric deviates on 6 of 12 commits, so chance predicts 6 × 6 / 12 = 3 shared deviations;
  // all 6 are shared, which gives 6 / 3 = 2.0.
  EXPECT_EQ(c["lift"], 2.0);
  EXPECT_EQ(c["accepted_via"], "lift");
  EXPECT_EQ(c["occurrence_count"], 6);
  EXPECT_EQ(c["signal_refs"], concat(refs("g", 10), refs("r", 10)));
  EXPECT_EQ(c["fingerprint"],
            compute_fingerprint({{"git", "files_touched", "increased"}, {"ci", "run_duration", "increased"}}));
  engine.close();
}

// The pair test's limits, mostly on five commits where both metrics deviate
// together in perfect correlation (exactly 1: the spread is a whole 2),
// weighted by 5 / confidence_full_at.
TEST_F(CooccurrenceTest, PairTestLimits) {
  const std::vector<double> up = {2.0, 4.0, 5.0, 6.0, 8.0};
  struct Case {
    const char* name;
    json params;
    std::vector<double> xs, ys;
    const char* accepted_via;  // nullptr: no candidate
  };
  // Case 1: correlation 1 × weight 5 / 10 = 0.5 passes a minimum of exactly 0.5. Case 2: every
  // commit deviates in both metrics, so the lift is 5 / (5 × 5 / 5) = 1.0. Case 3 accepts that
  // same 1.0 when min_lift is 1.0. Case 5: y's last value 0.5 leaves four co-deviations, which
  // fails the default support until case 6 lowers min_support to 4.
  const Case cases[] = {
      {"weighted correlation at the minimum", {{"confidence_full_at", 10}, {"min_correlation", 0.5}}, up, up, "correlation"},
      {"just below it; lift 1.0", {{"confidence_full_at", 10}, {"min_correlation", 0.5000001}}, up, up, nullptr},
      {"lift at its minimum", {{"confidence_full_at", 10}, {"min_correlation", 0.6}, {"min_lift", 1.0}}, up, up, "lift"},
      {"four shared commits", {{"confidence_full_at", 5}}, {2.0, 3.0, 4.0, 5.0}, {2.0, 3.0, 4.0, 5.0}, nullptr},
      {"four co-deviations", {{"confidence_full_at", 5}, {"min_lift", 1.0}}, up, {2.0, 4.0, 5.0, 6.0, 0.5}, nullptr},
      {"min_support 4", {{"confidence_full_at", 5}, {"min_lift", 1.0}, {"min_support", 4}}, up,
       {2.0, 4.0, 5.0, 6.0, 0.5}, "lift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case with four commits would still find the fifth commit's files from the
    // case before it.
    fs::remove_all(dir_ / "events");
    const json signals = commit_pairs(c.xs, c.ys);
    Sondrel engine(dir_, c.params);
    const std::vector<json> found = engine._discover_cooccurrences(signals);
    if (c.accepted_via == nullptr) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0]["accepted_via"], c.accepted_via);
    }
    engine.close();
  }
}

// Both metrics come from git and sit on the same events. A confidence_full_at of 1 keeps a low
// weight from being the reason for the empty result.
TEST_F(CooccurrenceTest, MetricsOfOneFamilyNeverPair) {
  json signals = commit_pairs({2.0, 3.0, 4.0, 5.0, 6.0, 7.0}, {});
  for (int i = 0; i < 6; ++i) signals.push_back(signal("git", "dispersion", 2.0 + i, two_digits("g", i)));
  Sondrel engine(dir_, {{"confidence_full_at", 1}});
  EXPECT_TRUE(engine._discover_cooccurrences(signals).empty());
  engine.close();
}

// The temporal pass pairs metrics whose events share no commit by the UTC
// day of their real times, offsets included; per day the largest deviation
// stands for a metric.
TEST_F(CooccurrenceTest, TemporalPassAlignsTimeWindows) {
  json signals = json::array();
  for (int day = 2; day <= 11; ++day) {
    const std::string d = two_digits("", day);
    write_event("g" + d + ".json", git_event("g" + std::to_string(day), "c" + d, "2024-02-" + d + "T10:00:00Z"));
    // 22:00 at -05:00 is 03:00 UTC of the next day: the git commit's day.
    write_event("rel" + d + ".json",
                release_event("rel" + std::to_string(day), "2024-02-" + two_digits("", day - 1) + "T22:00:00-05:00"));
    // Both metrics deviate on days 2–6 and not on days 7–11. That gives 5 shared deviations
    // against the 5 × 5 / 10 = 2.5 chance predicts, so the lift is 2.0.
    signals.push_back(signal("git", "files_touched", day <= 6 ? 2.0 : 0.5, "g" + std::to_string(day)));
  }
  // An extra git event late on Feb 2 UTC and another at midnight UTC on Feb 3 compete with g2 and
  // g3 in their day windows.
  write_event("gx2.json", git_event("gx2", "cx2", "2024-02-02T23:00:00Z"));
  write_event("gx3.json", git_event("gx3", "cx3", "2024-02-03T01:00:00+01:00"));  // 00:00 UTC
  signals.push_back(signal("git", "files_touched", -2.0, "gx2"));  // ties with g2: the earlier stays
  signals.push_back(signal("git", "files_touched", 9.0, "gx3"));   // beats g3
  for (int day = 2; day <= 11; ++day)
    signals.push_back(signal("deployment", "asset_count", day <= 6 ? 3.0 : -0.5, "rel" + std::to_string(day)));
  // The three rel2 signals are marked degenerate, have a null value or hold NaN, and are skipped.
  // With 10 + 2 + 10 + 3 = 25 signals in all, the log reads "skipped 3 ... of 25".
  signals.push_back(signal("deployment", "asset_count", 0.0, "rel2", "degenerate"));
  signals.push_back(signal("deployment", "asset_count", nullptr, "rel2"));
  signals.push_back(signal("deployment", "asset_count", std::numeric_limits<double>::quiet_NaN(), "rel2"));

  Sondrel engine(dir_);
  // Created after the engine, so only lines logged by the discovery call are compared.
  CapturedLog log(spdlog::level::info);
  const std::vector<json> found = engine._discover_cooccurrences(signals);
  ASSERT_EQ(found.size(), 1u);
  const json& c = found[0];
  EXPECT_EQ(c["alignment"], "temporal");
  EXPECT_EQ(c["description_statistical"],
            "Signals git.files_touched and deployment.asset_count co-deviate 2.0x more than expected by chance "
            "across 5 temporally-aligned observations (of 10 shared 24h windows, lift=2.00).");
  // The refs follow day order, with gx3 taking g3's place; release refs follow in day order after
  // the git refs.
  EXPECT_EQ(c["signal_refs"], json({"g2", "gx3", "g4", "g5", "g6", "g7", "g8", "g9", "g10", "g11", "rel2", "rel3",
                                    "rel4", "rel5", "rel6", "rel7", "rel8", "rel9", "rel10", "rel11"}));
  EXPECT_EQ(c["sources"], json({"deployment", "git"}));
  EXPECT_EQ(log.text(),
            "info Co-occurrence: skipped 3 degenerate signals (of 25 total)\n"
            "info Temporal alignment discovered 1 additional candidate patterns\n");
  engine.close();
}

TEST_F(CooccurrenceTest, WindowLengthAsTheParameterWritesIt) {
  struct Case {
    json hours;
    const char* ends_with;
  };
  // The window length is printed as given: the integer 24 as "24" and the float 24.0 as "24.0".
  // Windows of 48.5h group the ten days into five shared windows, which min_support 2 still
  // accepts.
  const Case cases[] = {{24, "(of 10 shared 24h windows)."}, {24.0, "(of 10 shared 24.0h windows)."},
                        {48.5, "(of 5 shared 48.5h windows)."}};
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "events");
    json signals = json::array();
    for (int day = 1; day <= 10; ++day) {
      const std::string d = two_digits("", day);
      write_event("g" + d + ".json", git_event("g" + d, "c" + d, "2024-02-" + d + "T10:00:00Z"));
      write_event("rel" + d + ".json", release_event("rel" + d, "2024-02-" + d + "T11:00:00Z"));
      signals.push_back(signal("git", "files_touched", 2.0 + day, "g" + d));
      signals.push_back(signal("deployment", "asset_count", 3.0 + day, "rel" + d));
    }
    Sondrel engine(dir_, {{"temporal_window_hours", c.hours}, {"confidence_full_at", 1}, {"min_support", 2}});
    const std::vector<json> found = engine._discover_cooccurrences(signals);
    // Streams the hours so a failure names its case.
    ASSERT_EQ(found.size(), 1u) << c.hours;
    const std::string text = found[0]["description_statistical"];
    EXPECT_EQ(text.substr(text.size() - std::string(c.ends_with).size()), c.ends_with);
    engine.close();
  }
}

TEST_F(CooccurrenceTest, NothingToPairLogsNothing) {
  Sondrel engine(dir_);
  CapturedLog log(spdlog::level::debug);
  EXPECT_TRUE(engine._discover_cooccurrences(json::array()).empty());
  EXPECT_EQ(log.text(), "");
  // A signal with only a metric and a deviation measure lacks keys that discovery reads, so it
  // throws core::KeyError instead of being skipped as degenerate.
  EXPECT_THROW(engine._discover_cooccurrences(json::array({{{"metric", "m"}, {"deviation", {{"measure", 1.0}}}}})),
               core::KeyError);
  engine.close();
}

}  // namespace
}  // namespace sondrel
