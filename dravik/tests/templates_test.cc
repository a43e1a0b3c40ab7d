/*
 * Tests Dravik's _template sentence builder and its static _get_median and _direction helpers.
 * Each TemplateTest case builds a fresh engine on the fixture's temp folder, wired to a
 * FakeWording whose two callbacks return fixed texts and log their arguments. Expected sentences
 * are therefore a metric phrase plus "CHANGE" plus the fake insight. make_signal gives a complete,
 * sufficient, non-degenerate signal, and tests overwrite single fields to reach the
 * constant-baseline, limited-history and refusal paths. fake_ lives in the fixture, so its logs
 * accumulate across every sentence() call in one test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "dravik/dravik.h"
#include "tavren_test/temp_dir.h"

namespace dravik {
namespace {

using core::json;

// Separates the metric phrase from the change phrase in every non-yes/no sentence.
const std::string kDash = "\u2014";
// Appended last, after any insight, when the confidence status is not "sufficient": "accumulating"
// and null both produce it.
const std::string kNote = " (based on limited history \u2014 may change as more data arrives)";

// The MAD of 2.0 is non-zero, so the median 14.0 is the centre; window size 50 is the observation
// count the constant-baseline sentence reports.
json make_signal(const json& metric, const json& observed) {
  return {
      {"engine_id", "git"},
      {"source_type", "git"},
      {"metric", metric},
      {"window", {{"type", "rolling"}, {"size", 50}}},
      {"baseline", {{"mean", 15}, {"stddev", 3.0}, {"median", 14.0}, {"mad", 2.0}}},
      {"observed", observed},
      {"deviation", {{"measure", 2.5}, {"unit", "modified_zscore"}, {"degenerate", false}}},
      {"confidence", {{"sample_count", 50}, {"status", "sufficient"}}},
      {"event_ref", "evt-1"},
  };
}

// Answers with fixed texts and records every call, so sentences can be
// checked against known phrases and the calls counted.
struct FakeWording {
  // Returned for every change request; BadSignalsAreRefused sets it to "unused" to show it never
  // appears.
  std::string change = "CHANGE";
  // Both nullopt and an empty string leave the sentence with no insight text.
  std::optional<std::string> insight;
  std::vector<std::pair<json, json>> change_calls;
  std::vector<std::pair<json, json>> insight_calls;

  // The lambdas capture this, so the returned Wording must not outlive this FakeWording.
  Wording wording() {
    return Wording{
        [this](const json& value, const json& centre) {
          change_calls.emplace_back(value, centre);
          return change;
        },
        [this](const json& metric, const json& direction) {
          insight_calls.emplace_back(metric, direction);
          return insight;
        },
    };
  }
};

class TemplateTest : public tavren_test::TempDirTest {
 protected:
  std::string sentence(const json& signal) {
    // A new engine per call, so only the fake's call logs carry over between sentences.
    Dravik engine(dir_, fake_.wording());
    return engine._template(signal);
  }

  FakeWording fake_;
};

TEST_F(TemplateTest, MetricSentencesAndValueFormats) {
  const struct {
    const char* metric;
    json observed;
    std::string sentence;
  } cases[] = {
      {"files_touched", 7, "This commit touched 7 files " + kDash + " CHANGE."},
      {"files_touched", 7.0, "This commit touched 7.0 files " + kDash + " CHANGE."},
      {"dispersion", 2.3, "This change is spread across many parts of the codebase " + kDash + " CHANGE."},
      {"change_locality", 0.125, "The change locality for this commit was 0.12 " + kDash + " CHANGE."},
      {"cochange_novelty_ratio", 0.5, "The co-change novelty ratio was 0.50 " + kDash + " CHANGE."},
      {"run_duration", 12.25, "This CI build took 12.2 seconds " + kDash + " CHANGE."},
      {"total_tests", 12.5, "This test run executed 12 tests " + kDash + " CHANGE."},
      {"total_tests", 13.5, "This test run executed 14 tests " + kDash + " CHANGE."},
      {"suite_duration", 3, "The test suite completed in 3.0 seconds " + kDash + " CHANGE."},
      {"skip_rate", 0.05, "The skip rate for this run was 5.00% " + kDash + " CHANGE."},
      {"dependency_count", 120, "This snapshot has 120 dependencies " + kDash + " CHANGE."},
      {"max_depth", 4.0, "The maximum dependency depth is 4 " + kDash + " CHANGE."},
      {"endpoint_count", 31, "This schema version has 31 endpoints " + kDash + " CHANGE."},
      {"type_count", 12.7, "This schema version defines 13 types " + kDash + " CHANGE."},
      {"field_count", 0.5, "This schema version contains 0 fields " + kDash + " CHANGE."},
      {"schema_churn", 1.0 / 3, "Schema churn was 0.33 " + kDash + " CHANGE."},
      {"release_cadence_hours", 26.75,
       "This release came 26.8 hours after the previous one " + kDash + " CHANGE."},
      {"asset_count", 3, "This release included 3 assets " + kDash + " CHANGE."},
      {"resource_count", 40, "This configuration manages 40 resources " + kDash + " CHANGE."},
      {"resource_type_count", 6, "This configuration uses 6 distinct resource types " + kDash + " CHANGE."},
      {"config_churn", 2.5, "Configuration churn was 2 " + kDash + " CHANGE."},
      {"event_count", 1500, "This error has 1500 occurrences " + kDash + " CHANGE."},
      {"user_count", 9, "This error affected 9 users " + kDash + " CHANGE."},
      {"vulnerability_count", 5, "This scan found 5 vulnerabilities " + kDash + " CHANGE."},
      {"critical_count", 1, "This scan found 1 critical vulnerabilities " + kDash + " CHANGE."},
      {"fixable_ratio", 0.125, "The fixable ratio is 12.50% " + kDash + " CHANGE."},
      // Any other metric: the generic sentence, the value in plain text.
      {"line_rate", 0.8, "Metric 'line_rate' was 0.8 " + kDash + " CHANGE."},
      {"branch_rate", 1e-05, "Metric 'branch_rate' was 1e-05 " + kDash + " CHANGE."},
      {"Files_Touched", 7, "Metric 'Files_Touched' was 7 " + kDash + " CHANGE."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sentence(make_signal(c.metric, c.observed)), c.sentence) << c.metric << " " << c.observed;
  }
}

// A yes/no metric is "yes" only above zero: 0.5 counts as unhandled, while 0 and -1 both count as
// succeeded.
TEST_F(TemplateTest, YesNoSentencesIgnoreTheChangePhrase) {
  const struct {
    const char* metric;
    json observed;
    const char* sentence;
  } cases[] = {
      {"run_failed", 1.0, "This CI build failed."},
      {"run_failed", 0.0, "This CI build succeeded."},
      {"run_failed", -1.0, "This CI build succeeded."},
      {"is_prerelease", 1, "This was a pre-release."},
      {"is_prerelease", 0.0, "This was a stable release."},
      {"is_unhandled", 0.5, "This is an unhandled exception."},
      {"is_unhandled", 0, "This error is handled."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sentence(make_signal(c.metric, c.observed)), c.sentence) << c.metric << " " << c.observed;
  }
  // The wording is still asked once per sentence even though its phrase is dropped.
  EXPECT_EQ(fake_.change_calls.size(), std::size(cases));
  EXPECT_EQ(fake_.insight_calls.size(), std::size(cases));
}

// A degenerate deviation gives the constant-baseline sentence, which omits both the insight and
// the limited-history note although the status is "accumulating".
TEST_F(TemplateTest, ConstantBaselineSentence) {
  json signal = make_signal("total_tests", 12.0);
  signal["baseline"] = {{"mean", 12}, {"stddev", 0.0}, {"median", 12.0}, {"mad", 0.0}};
  signal["deviation"] = {{"measure", 0.0}, {"unit", "degenerate"}, {"degenerate", true}};
  signal["confidence"]["status"] = "accumulating";
  fake_.insight = "Not shown.";
  EXPECT_EQ(sentence(signal),
            "Metric 'total_tests' was 12.0. Baseline was constant at 12 across 50 observations. "
            "No meaningful deviation.");
  // Still asked once each, with the mean as centre (the MAD is 0).
  ASSERT_EQ(fake_.change_calls.size(), 1u);
  // Dumps keep number kinds: the observed float prints as 12.0 and the integer mean as 12.
  EXPECT_EQ(fake_.change_calls[0].first.dump(), "12.0");
  EXPECT_EQ(fake_.change_calls[0].second.dump(), "12");
  ASSERT_EQ(fake_.insight_calls.size(), 1u);
  EXPECT_EQ(fake_.insight_calls[0], std::make_pair(json("total_tests"), json("up")));

  // The median is shown even when it differs from the mean; the mean only
  // when the baseline reports no median. Four significant digits.
  signal["observed"] = 7;
  // The constant sentence shows median 0.5, not mean 2.25, although there is no MAD here.
  signal["baseline"] = {{"mean", 2.25}, {"stddev", 0.0}, {"median", 0.5}};
  EXPECT_EQ(sentence(signal),
            "Metric 'total_tests' was 7. Baseline was constant at 0.5 across 50 observations. "
            "No meaningful deviation.");
  // With no median the mean is shown to four significant digits (123456 gives 1.235e+05), and the
  // count follows window.size.
  signal["baseline"] = {{"mean", 123456.0}, {"stddev", 0.0}};
  signal["window"]["size"] = 20;
  EXPECT_EQ(sentence(signal),
            "Metric 'total_tests' was 7. Baseline was constant at 1.235e+05 across 20 observations. "
            "No meaningful deviation.");
  // A reported median that is not a number cannot be shown.
  signal["baseline"] = {{"mean", 2.25}, {"stddev", 0.0}, {"median", nullptr}};
  // A null median is refused before any sentence is built.
  EXPECT_THROW(sentence(signal), core::TypeError);
}

// Order is fixed: change phrase, then insight, then note.
TEST_F(TemplateTest, InsightThenLimitedHistoryNote) {
  json signal = make_signal("files_touched", 30);
  fake_.insight = "Watch out.";
  EXPECT_EQ(sentence(signal), "This commit touched 30 files " + kDash + " CHANGE. Watch out.");

  signal["confidence"]["status"] = "accumulating";
  EXPECT_EQ(sentence(signal), "This commit touched 30 files " + kDash + " CHANGE. Watch out." + kNote);

  signal["confidence"]["status"] = nullptr;
  fake_.insight = "";
  EXPECT_EQ(sentence(signal), "This commit touched 30 files " + kDash + " CHANGE." + kNote);

  fake_.insight = std::nullopt;
  signal["metric"] = "run_failed";
  signal["observed"] = 1.0;
  EXPECT_EQ(sentence(signal), "This CI build failed." + kNote);
  fake_.insight = "Builds matter.";
  signal["metric"] = "dispersion";
  EXPECT_EQ(sentence(signal),
            "This change is spread across many parts of the codebase " + kDash + " CHANGE. Builds matter." + kNote);
}

// Without a degenerate flag the deviation counts as not degenerate; a deviation that is not an
// object is refused.
TEST_F(TemplateTest, MissingDegenerateTakesTheMetricSentence) {
  json signal = make_signal("files_touched", 3);
  signal["deviation"] = {{"measure", 1.0}};
  EXPECT_EQ(sentence(signal), "This commit touched 3 files " + kDash + " CHANGE.");
  signal["deviation"] = "degenerate";
  EXPECT_THROW(sentence(signal), core::TypeError);
}

// The MAD of 0.005 is non-zero, so the centre is the median 0.01, and 0.05 at or above it gives
// "up".
TEST_F(TemplateTest, CallsWordingWithObservedCentreMetricAndDirection) {
  json signal = make_signal("skip_rate", 0.05);
  signal["baseline"] = {{"mean", 0.02}, {"stddev", 0.01}, {"median", 0.01}, {"mad", 0.005}};
  sentence(signal);
  ASSERT_EQ(fake_.change_calls.size(), 1u);
  EXPECT_EQ(fake_.change_calls[0], std::make_pair(json(0.05), json(0.01)));
  ASSERT_EQ(fake_.insight_calls.size(), 1u);
  EXPECT_EQ(fake_.insight_calls[0], std::make_pair(json("skip_rate"), json("up")));

  // A null mean is refused before the wording is asked: no centre reaches
  // it as null.
  signal["baseline"] = {{"mean", nullptr}, {"stddev", 0.0}};
  // The throw happens before the change callback, so its count stays at 1 from the first sentence.
  EXPECT_THROW(sentence(signal), core::TypeError);
  EXPECT_EQ(fake_.change_calls.size(), 1u);
}

// With no Wording passed the engine uses its default: 30 against median 14 is (30-14)/14 = 1.143,
// shown as "114% higher than usual".
TEST_F(TemplateTest, DefaultWordingIsTavrenFriendly) {
  Dravik engine(dir_);
  json signal = make_signal("files_touched", 30);
  EXPECT_EQ(engine._template(signal), "This commit touched 30 files " + kDash +
                                          " 114% higher than usual. Large changes are harder to review and "
                                          "more likely to hide defects.");
}

// The centre is the median when the MAD is present and non-zero and the median is not null;
// otherwise it is the mean. The direction is "up" when observed is at least the centre, but with a
// centre of zero or null only a value above zero is "up", and NaN is "down".
TEST(CentreAndDirectionTest, Rules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    json baseline;
    json observed;
    json centre;
    const char* direction;
  } cases[] = {
      {{{"mean", 15}, {"median", 14.0}, {"mad", 2.0}}, 14, 14.0, "up"},  // equal counts as up
      {{{"mean", 15}, {"median", 14.0}, {"mad", 2.0}}, 13.9, 14.0, "down"},
      {{{"mean", 15}, {"median", 14.0}, {"mad", 0.0}}, 14, 15, "down"},  // no spread: the mean
      {{{"mean", 15}, {"median", 14.0}}, 15.0, 15, "up"},
      {{{"mean", 15}, {"median", nullptr}, {"mad", 2.0}}, 16, 15, "up"},
      {{{"mean", 15}, {"median", 14.0}, {"mad", nullptr}}, 14, 15, "down"},
      {{{"mean", 0}, {"median", 0.0}, {"mad", 0}}, 0, 0, "down"},  // centre 0: only > 0 is up
      {{{"mean", 0.0}}, 0.1, 0.0, "up"},
      {{{"mean", 0.0}}, -1, 0.0, "down"},
      {{{"mean", -4}, {"median", -4.0}, {"mad", 1}}, -3, -4.0, "up"},
      {{{"mean", nullptr}}, 3, nullptr, "up"},
      {{{"mean", nullptr}}, 0.0, nullptr, "down"},
      {{{"mean", 5}}, nan, 5, "down"},
      // Exact comparison across kinds: 2^53 + 3 is below 2^53 + 4 although
      // it converts to that double.
      {{{"mean", 9007199254740996.0}}, 9007199254740995, 9007199254740996.0, "down"},
  };
  for (const auto& c : cases) {
    const json signal = {{"observed", c.observed}, {"baseline", c.baseline}};
    // Comparing dumps also checks that the centre keeps its integer or float kind.
    EXPECT_EQ(Dravik::_get_median(signal).dump(), c.centre.dump()) << c.baseline.dump();
    EXPECT_EQ(Dravik::_direction(signal), c.direction) << c.baseline.dump() << " " << c.observed.dump();
  }
}

TEST_F(TemplateTest, BadSignalsAreRefused) {
  // Refused as TypeError: a non-object signal, a null, string or boolean observed value, a string
  // MAD and a non-object window.
  EXPECT_THROW(sentence(json::array()), core::TypeError);
  EXPECT_THROW(sentence(make_signal("files_touched", nullptr)), core::TypeError);
  EXPECT_THROW(sentence(make_signal("files_touched", "7")), core::TypeError);
  EXPECT_THROW(sentence(make_signal("files_touched", true)), core::TypeError);
  json signal = make_signal("files_touched", 7);
  signal["baseline"]["mad"] = "wide";
  EXPECT_THROW(sentence(signal), core::TypeError);
  signal = make_signal("files_touched", 7);
  signal["window"] = 50;
  EXPECT_THROW(sentence(signal), core::TypeError);

  // Refused by the signal rules, which name a key by its place.
  const struct {
    const char* parent;
    const char* key;
    const char* place;
  } required[] = {{"", "metric", "metric"},
                  {"", "observed", "observed"},
                  {"", "baseline", "baseline"},
                  {"baseline", "mean", "baseline.mean"},
                  {"", "window", "window"},
                  {"window", "size", "window.size"},
                  {"", "confidence", "confidence"},
                  {"confidence", "status", "confidence.status"},
                  {"", "deviation", "deviation"},
                  {"", "source_type", "source_type"}};
  for (const auto& r : required) {
    signal = make_signal("files_touched", 7);
    // An empty parent means the key is removed from the top level of the signal.
    json& holder = *r.parent ? signal[r.parent] : signal;
    holder.erase(r.key);
    try {
      sentence(signal);
      ADD_FAILURE() << "no error without " << r.place;
    } catch (const core::KeyError& e) {
      // The KeyError names the missing key by its dotted path, such as window.size.
      EXPECT_EQ(e.key(), r.place);
    }
  }
  // No wording was asked for a signal that failed its checks.
  EXPECT_TRUE(fake_.change_calls.empty());

  fake_.change = "unused";
  // The metric_insight callback is reused from the fake; an exception from the change callback
  // passes through _template unchanged.
  Dravik engine(dir_, Wording{[](const json&, const json&) -> std::string { throw core::TypeError("bad"); },
                              fake_.wording().metric_insight});
  EXPECT_THROW(engine._template(make_signal("files_touched", 7)), core::TypeError);
}

}  // namespace
}  // namespace dravik
