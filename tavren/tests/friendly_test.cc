/*
 * Tests the helpers that turn numbers and records into short English phrases. relative_change
 * describes a value against its usual centre as a percentage, and metric_insight gives a warning
 * sentence for a metric moving in one direction. risk_level maps a deviation to a label and
 * description, friendly_pattern gives a one-line summary of a pattern match, and
 * pattern_risk_assessment and advisory_status classify whole records. Most tests walk a table of
 * rows in a loop, and each failure prints the row's JSON so it can be found. Input of the wrong
 * JSON type is expected to raise core::TypeError.
 */
#include "tavren/friendly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"

namespace tavren::friendly {
namespace {

using core::json;

// Non-finite numbers, used to check that the phrases and risk labels still produce one of their
// fixed texts for them.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One row of the phrase table: value and centre are json so that integers, doubles and null can be
// mixed, and phrase is the exact expected text.
struct ChangeCase {
  json value;
  json centre;
  const char* phrase;
};

// Worked numbers: 30 against 14 is (30-14)/14 = 1.142…, shown as 114%, and 7 against 10 is -0.3,
// shown as "30% lower". 100.6 against 100 is 0.6%, which rounds to 1%, while 100.4 rounds to 0%
// and reads as "the same". -5 against -10 is +5 over a size of 10, so "50% higher". A null centre
// reads as a usual level of 0.
TEST(RelativeChangeTest, Phrases) {
  const ChangeCase cases[] = {
      {30, 14, "114% higher than usual"},
      {30.0, 14, "114% higher than usual"},
      {7, 10, "30% lower than usual"},
      {10, 10, "about the same as usual"},
      // Differences that print as 0% read as "the same", on either side.
      {100.4, 100, "about the same as usual"},
      {99.6, 100.0, "about the same as usual"},
      {100.6, 100, "1% higher than usual"},
      // The size of a negative centre is what the change is measured against.
      {-5, -10, "50% higher than usual"},
      {-15, -10, "50% lower than usual"},
      // No usual level to compare with.
      {5, 0, "up from a usual level of 0"},
      {-2, nullptr, "down from a usual level of 0"},
      {0, 0, "about the same as usual"},
      {0.0, -0.0, "about the same as usual"},
      {3, nullptr, "up from a usual level of 0"},
      // Values that give no percentage at all.
      {kNaN, 10, "about the same as usual"},
      {5, kNaN, "about the same as usual"},
      {5, kInf, "about the same as usual"},
      {kNaN, 0, "about the same as usual"},
  };
  for (const ChangeCase& c : cases) {
    // EXPECT_EQ shows only the two strings, so the streamed dump of the inputs is what identifies
    // the failing row.
    EXPECT_EQ(relative_change(c.value, c.centre), c.phrase)
        << "value " << c.value.dump() << " centre " << c.centre.dump();
  }
}

// A null value is refused here, while a null centre is accepted above and read as 0. The message
// must contain "value" or "centre" to show which argument was wrong.
TEST(RelativeChangeTest, RefusesNonNumbersNamingTheArgument) {
  const struct {
    json value;
    json centre;
    const char* name;
  } cases[] = {
      {"30", 14, "value"}, {true, 14, "value"},   {nullptr, 14, "value"},
      {30, "14", "centre"}, {30, false, "centre"}, {30, json::array(), "centre"},
  };
  for (const auto& c : cases) {
    try {
      relative_change(c.value, c.centre);
      // This line runs only when nothing was thrown; ADD_FAILURE records the failure but lets the
      // loop go on to the remaining rows.
      ADD_FAILURE() << "no error for " << c.value.dump() << ", " << c.centre.dump();
    } catch (const core::TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
}

// Each insight belongs to a metric moving in its worrying direction, for example fewer tests or
// more affected users.
TEST(MetricInsightTest, WorryingDirectionOnly) {
  EXPECT_EQ(metric_insight("files_touched", "up"),
            "Large changes are harder to review and more likely to hide defects.");
  EXPECT_EQ(metric_insight("change_locality", "down"),
            "This change touches code that has not been changed recently.");
  EXPECT_EQ(metric_insight("total_tests", "down"),
            "Fewer tests ran than usual; some may have been removed or skipped.");
  EXPECT_EQ(metric_insight("user_count", "up"), "More users are affected by this error.");

  // Every metric with an insight has it for exactly one direction.
  const char* metrics[] = {"files_touched",   "dispersion",      "change_locality", "cochange_novelty_ratio",
                           "run_duration",    "run_failed",      "total_tests",     "failure_rate",
                           "skip_rate",       "suite_duration",  "line_rate",       "branch_rate",
                           "dependency_count", "max_depth",      "schema_churn",    "vulnerability_count",
                           "critical_count",  "fixable_ratio",   "config_churn",    "event_count",
                           "user_count"};
  for (const char* m : metrics) {
    const bool up = metric_insight(m, "up").has_value();
    const bool down = metric_insight(m, "down").has_value();
    // EXPECT_NE on two bools is an exclusive-or, so it fails both when neither direction has text
    // and when both do.
    EXPECT_NE(up, down) << m;
  }
}

// Unknown metrics, unknown directions, a metric name in another case, a non-text metric and a null
// direction all give nullopt rather than an error.
TEST(MetricInsightTest, NothingForOtherPairs) {
  EXPECT_EQ(metric_insight("endpoint_count", "up"), std::nullopt);
  EXPECT_EQ(metric_insight("is_prerelease", "up"), std::nullopt);
  EXPECT_EQ(metric_insight("files_touched", "sideways"), std::nullopt);
  EXPECT_EQ(metric_insight("FILES_TOUCHED", "up"), std::nullopt);
  EXPECT_EQ(metric_insight(7, "up"), std::nullopt);
  EXPECT_EQ(metric_insight("files_touched", nullptr), std::nullopt);
}

// The cut-offs act on the absolute value: 3.5 and above is high, 2 and above is medium, 1 and
// above is low, and anything below is minimal. So 3.49 is medium and -1.99 is low. NaN ends up
// minimal and -infinity ends up high.
TEST(RiskLevelTest, ThresholdsOnTheAbsoluteDeviation) {
  const struct {
    json deviation;
    const char* label;
    const char* description;
  } cases[] = {
      {3.5, "high", "Far outside the usual range"},
      {-3.5, "high", "Far outside the usual range"},
      {12, "high", "Far outside the usual range"},
      {3.49, "medium", "Clearly outside the usual range"},
      {-2.0, "medium", "Clearly outside the usual range"},
      {2, "medium", "Clearly outside the usual range"},
      {1.0, "low", "Slightly outside the usual range"},
      {-1.99, "low", "Slightly outside the usual range"},
      {0.99, "minimal", "Within the usual range"},
      {0, "minimal", "Within the usual range"},
      {kNaN, "minimal", "Within the usual range"},
      {-kInf, "high", "Far outside the usual range"},
  };
  for (const auto& c : cases) {
    const json risk = risk_level(c.deviation);
    // Both sides are serialised by the same json type, so the result must have exactly these two
    // keys with these texts.
    EXPECT_EQ(risk.dump(), json({{"label", c.label}, {"description", c.description}}).dump())
        << c.deviation.dump();
  }
  // A numeric string or a bool is refused, not read as a number.
  EXPECT_THROW(risk_level("2.0"), core::TypeError);
  EXPECT_THROW(risk_level(true), core::TypeError);
}

// The order of fallback is this: a non-empty description wins; otherwise non-empty families,
// joined with ", "; otherwise sources; otherwise plain "Recurring pattern". A null or empty
// description counts as absent, and families beat sources when both are present.
TEST(FriendlyPatternTest, DescriptionThenFamiliesThenSources) {
  const struct {
    json match;
    const char* line;
  } cases[] = {
      {{{"description", "Big commits fail CI"}, {"families", {"git", "ci"}}}, "Big commits fail CI"},
      {{{"description", ""}, {"families", {"git", "ci"}}}, "Recurring pattern across git, ci"},
      {{{"description", nullptr}, {"families", {"ci"}}, {"sources", {"git"}}}, "Recurring pattern across ci"},
      {{{"families", json::array()}, {"sources", {"git", "testing"}}}, "Recurring pattern across git, testing"},
      {{{"sources", {"security"}}}, "Recurring pattern across security"},
      {{{"description", ""}, {"sources", json::array()}}, "Recurring pattern"},
      {json::object(), "Recurring pattern"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly_pattern(c.match), c.line) << c.match.dump();
  EXPECT_THROW(friendly_pattern(json::array()), core::TypeError);
}

// Only confidence "approved" gives "watch". Any other confidence, or none at all, gives "info".
TEST(PatternRiskAssessmentTest, ApprovedKnowledgeIsWatched) {
  EXPECT_EQ(pattern_risk_assessment({{"confidence", "approved"}}).dump(), R"({"severity":"watch"})");
  EXPECT_EQ(pattern_risk_assessment({{"confidence", "statistical"}}).dump(), R"({"severity":"info"})");
  EXPECT_EQ(pattern_risk_assessment({{"correlation", 0.8}}).dump(), R"({"severity":"info"})");
  EXPECT_THROW(pattern_risk_assessment("approved"), core::TypeError);
}

// "attention" needs a non-empty changes array. An empty array, a missing key or a non-array value
// gives "clear", while a null advisory throws.
TEST(AdvisoryStatusTest, AttentionOnlyWithChanges) {
  EXPECT_EQ(advisory_status({{"changes", {{{"metric", "files_touched"}}}}}), "attention");
  EXPECT_EQ(advisory_status({{"changes", json::array()}}), "clear");
  EXPECT_EQ(advisory_status(json::object()), "clear");
  EXPECT_EQ(advisory_status({{"changes", "many"}}), "clear");
  EXPECT_THROW(advisory_status(nullptr), core::TypeError);
}

}  // namespace
}  // namespace tavren::friendly
