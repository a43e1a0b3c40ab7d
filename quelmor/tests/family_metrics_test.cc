/*
 * Tests the per-family metric functions, each turning one event's payload into an ordered map of
 * metric values, and the kFamilyMetrics table that binds each non-git family to its function,
 * metric names and signal file. Parameterized cases pass a payload through a FamilyMetricFn and
 * compare the store text of the result with the store text of an expected JSON, so number kinds
 * must match as well as values. Further tests check several things: a missing payload is a
 * KeyError; a wrongly typed section or operand is a core::TypeError naming the field; integer sums
 * beyond the signed 64-bit range are refused; and the table's order and lookup follow the run
 * order.
 */
#include "quelmor/family_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace quelmor {
namespace {

using core::json;

// The store form shows the number kinds (0 and 0.0 differ), which equality of
// JSON values would hide.
std::string metrics_text(FamilyMetricFn fn, const std::string& payload) {
  // The payload text is spliced in raw, so it must be valid JSON on its own; event_id is fixed
  // because no metric here reads it.
  json event = core::parse_json(R"({"event_id": "e1", "payload": )" + payload + "}");
  return core::to_store(fn(event));
}

// Sending the expected text through the same parse and store steps means only values, key order
// and number kinds are compared, not spacing.
std::string expected_text(const std::string& metrics) {
  return core::to_store(core::parse_json(metrics));
}

// name labels the failing case; fn is the family function under test; payload and expected are
// JSON texts.
struct Case {
  const char* name;
  FamilyMetricFn fn;
  const char* payload;
  const char* expected;
};

class MetricCases : public ::testing::TestWithParam<Case> {};

TEST_P(MetricCases, YieldsMetricMap) {
  const Case& c = GetParam();
  EXPECT_EQ(metrics_text(c.fn, c.payload), expected_text(c.expected)) << c.name;
}

// With an empty payload, rates and flags default to the float 0.0 while counts default to the
// integer 0. Optional metrics such as max_depth and release_cadence_hours are left out entirely.
const Case kEmptyPayload[] = {
    {"ci", &ci_metrics, "{}", R"({"run_duration": 0.0, "run_failed": 0.0})"},
    {"testing", &testing_metrics, "{}",
     R"({"total_tests": 0, "failure_rate": 0.0, "skip_rate": 0.0, "suite_duration": 0.0})"},
    {"coverage", &coverage_metrics, "{}", R"({"line_rate": 0.0, "branch_rate": 0.0})"},
    {"dependency", &dependency_metrics, "{}", R"({"dependency_count": 0})"},
    {"schema", &schema_metrics, "{}",
     R"({"endpoint_count": 0, "type_count": 0, "field_count": 0, "schema_churn": 0.0})"},
    {"deployment", &deployment_metrics, "{}", R"({"is_prerelease": 0.0, "asset_count": 0})"},
    {"config", &config_metrics, "{}",
     R"({"resource_count": 0, "resource_type_count": 0, "config_churn": 0})"},
    {"security", &security_metrics, "{}",
     R"({"vulnerability_count": 0, "critical_count": 0, "fixable_ratio": 0.0})"},
    {"error_tracking", &error_tracking_metrics, "{}",
     R"({"event_count": 0, "user_count": 0, "is_unhandled": 0.0})"},
};
INSTANTIATE_TEST_SUITE_P(EmptyPayload, MetricCases, ::testing::ValuesIn(kEmptyPayload));

// ci: run_failed is 1.0 only for the exact text "failure", status counts only when conclusion is
// absent, and a null duration stays null. testing: each rate is its count over total, with total
// raised to at least 1, so 3 failed of total 0 gives 3.0 and 1 of 0.5 gives 1.0. Booleans count as
// 0 and 1, so true of 4 gives 0.25, and rates are not clamped, so 12 of 10 gives 1.2. coverage
// keeps both rates as stored, of any kind.
const Case kFamilyRules[] = {
    // ci: the outcome is the conclusion when the key exists, whatever it holds.
    {"other conclusion", &ci_metrics, R"({"conclusion": "success", "status": "failure"})",
     R"({"run_duration": 0.0, "run_failed": 0.0})"},
    {"status fallback", &ci_metrics, R"({"status": "failure"})",
     R"({"run_duration": 0.0, "run_failed": 1.0})"},
    {"null conclusion", &ci_metrics, R"({"conclusion": null, "status": "failure"})",
     R"({"run_duration": 0.0, "run_failed": 0.0})"},
    {"capital Failure", &ci_metrics, R"({"conclusion": "Failure"})",
     R"({"run_duration": 0.0, "run_failed": 0.0})"},
    {"integer duration", &ci_metrics, R"({"timing": {"duration_seconds": 42}, "conclusion": "failure"})",
     R"({"run_duration": 42, "run_failed": 1.0})"},
    {"null duration", &ci_metrics, R"({"timing": {"duration_seconds": null}})",
     R"({"run_duration": null, "run_failed": 0.0})"},

    {"rates", &testing_metrics, R"({"summary": {"total": 10, "failed": 3, "skipped": 1}})",
     R"({"total_tests": 10, "failure_rate": 0.3, "skip_rate": 0.1, "suite_duration": 0.0})"},
    {"zero total", &testing_metrics, R"({"summary": {"total": 0, "failed": 3}})",
     R"({"total_tests": 0, "failure_rate": 3.0, "skip_rate": 0.0, "suite_duration": 0.0})"},
    {"fractional total", &testing_metrics, R"({"summary": {"total": 0.5, "failed": 1}})",
     R"({"total_tests": 0.5, "failure_rate": 1.0, "skip_rate": 0.0, "suite_duration": 0.0})"},
    {"rate above one", &testing_metrics,
     R"({"summary": {"total": 10, "failed": 12}, "execution": {"duration_seconds": 1.5}})",
     R"({"total_tests": 10, "failure_rate": 1.2, "skip_rate": 0.0, "suite_duration": 1.5})"},
    {"boolean operands", &testing_metrics, R"({"summary": {"total": 4, "failed": true, "skipped": false}})",
     R"({"total_tests": 4, "failure_rate": 0.25, "skip_rate": 0.0, "suite_duration": 0.0})"},
    // 3 * (2^53 + 1) / 3 is exactly 2^53 + 1, which rounds (to even) to 2^53;
    // converting the numerator to a double first would give 2^53 + 2.
    {"exact quotient of large integers", &testing_metrics,
     R"({"summary": {"total": 3, "failed": 27021597764222979}})",
     R"({"total_tests": 3, "failure_rate": 9007199254740992.0, "skip_rate": 0.0, "suite_duration": 0.0})"},

    {"stored kinds", &coverage_metrics, R"({"line_rate": 1, "branch_rate": "n/a"})",
     R"({"line_rate": 1, "branch_rate": "n/a"})"},

    {"npm default depth", &dependency_metrics, R"({"ecosystem": "npm", "snapshot": {"total_count": 12}})",
     R"({"dependency_count": 12, "max_depth": 1})"},
    {"cargo depth", &dependency_metrics, R"({"ecosystem": "cargo", "snapshot": {"max_depth": 4}})",
     R"({"dependency_count": 0, "max_depth": 4})"},
    {"pip has no depth", &dependency_metrics, R"({"ecosystem": "pip", "snapshot": {"max_depth": 4}})",
     R"({"dependency_count": 0})"},
    {"NPM in capitals", &dependency_metrics, R"({"ecosystem": "NPM", "snapshot": {"max_depth": 4}})",
     R"({"dependency_count": 0})"},
    {"null ecosystem", &dependency_metrics, R"({"ecosystem": null})", R"({"dependency_count": 0})"},

    {"churn without structure", &schema_metrics, R"({"diff": {"endpoints_added": 2, "types_removed": 1}})",
     R"({"endpoint_count": 0, "type_count": 0, "field_count": 0, "schema_churn": 3.0})"},
    {"churn per endpoint", &schema_metrics, R"({"structure": {"endpoint_count": 4}, "diff": {"fields_added": 2}})",
     R"({"endpoint_count": 4, "type_count": 0, "field_count": 0, "schema_churn": 0.5})"},

    {"cadence 7200", &deployment_metrics, R"({"timing": {"since_previous_seconds": 7200}})",
     R"({"is_prerelease": 0.0, "asset_count": 0, "release_cadence_hours": 2.0})"},
    {"cadence 5400", &deployment_metrics, R"({"timing": {"since_previous_seconds": 5400}})",
     R"({"is_prerelease": 0.0, "asset_count": 0, "release_cadence_hours": 1.5})"},
    {"cadence 0", &deployment_metrics, R"({"timing": {"since_previous_seconds": 0}})",
     R"({"is_prerelease": 0.0, "asset_count": 0, "release_cadence_hours": 0.0})"},
    {"cadence null", &deployment_metrics, R"({"timing": {"since_previous_seconds": null}, "asset_count": 3})",
     R"({"is_prerelease": 0.0, "asset_count": 3})"},
    {"text false is true", &deployment_metrics, R"({"is_prerelease": "false"})",
     R"({"is_prerelease": 1.0, "asset_count": 0})"},
    {"false prerelease", &deployment_metrics, R"({"is_prerelease": false})",
     R"({"is_prerelease": 0.0, "asset_count": 0})"},

    {"resource types", &config_metrics, R"({"structure": {"resource_types": 7}})",
     R"({"resource_count": 0, "resource_type_count": 7, "config_churn": 0})"},
    {"integer churn", &config_metrics, R"({"diff": {"resources_added": 2, "resources_modified": 3}})",
     R"({"resource_count": 0, "resource_type_count": 0, "config_churn": 5})"},
    {"mixed churn", &config_metrics, R"({"diff": {"resources_added": true, "resources_removed": 2.5}})",
     R"({"resource_count": 0, "resource_type_count": 0, "config_churn": 3.5})"},
    {"churn at the int64 bound", &config_metrics,
     R"({"diff": {"resources_added": 9223372036854775807, "resources_removed": 1, "resources_modified": -1}})",
     R"({"resource_count": 0, "resource_type_count": 0, "config_churn": 9223372036854775807})"},
    {"churn beyond int64 with a float term", &config_metrics,
     R"({"diff": {"resources_added": 9223372036854775807, "resources_removed": 1, "resources_modified": 0.0}})",
     R"({"resource_count": 0, "resource_type_count": 0, "config_churn": 9.223372036854776e+18})"},

    {"fixable above one", &security_metrics,
     R"({"summary": {"total": 2, "critical": 1}, "findings": [{"fixed_version": "1.2"}, {"fixed_version": "2"}, {"fixed_version": "3"}]})",
     R"({"vulnerability_count": 2, "critical_count": 1, "fixable_ratio": 1.5})"},
    {"no summary", &security_metrics, R"({"findings": [{"fixed_version": "1.2"}]})",
     R"({"vulnerability_count": 0, "critical_count": 0, "fixable_ratio": 1.0})"},
    {"unfixable findings", &security_metrics,
     R"({"summary": {"total": 4}, "findings": [{"fixed_version": ""}, {"fixed_version": null}, {}, {"fixed_version": "9"}]})",
     R"({"vulnerability_count": 4, "critical_count": 0, "fixable_ratio": 0.25})"},

    {"unhandled inside stats only", &error_tracking_metrics,
     R"({"stats": {"event_count": 9, "user_count": 2, "is_unhandled": true}})",
     R"({"event_count": 9, "user_count": 2, "is_unhandled": 0.0})"},
    {"unhandled on payload", &error_tracking_metrics, R"({"is_unhandled": true})",
     R"({"event_count": 0, "user_count": 0, "is_unhandled": 1.0})"},
};
// dependency adds max_depth only for the exact ecosystems "npm" (default 1) and "cargo".
// schema_churn is the diff terms' sum over endpoint_count, with 0 taken as 1, so 2 over 4 gives
// 0.5. Cadence is since_previous_seconds over 3600 (5400 gives 1.5) and is left out when null.
// is_prerelease follows truthiness, so the text "false" gives 1.0. config_churn stays an integer
// while every term is one, even when INT64_MAX + 1 - 1 passes the bound midway, and turns float
// with any float term. fixable_ratio counts findings with a non-empty fixed_version over total,
// with 0 taken as 1.
INSTANTIATE_TEST_SUITE_P(FamilyRules, MetricCases, ::testing::ValuesIn(kFamilyRules));

// The runs store each metric map by the row's metric names, so the names must
// be every key the function returns, in its order.
TEST(FamilyMetrics, RowNamesTheMetricsInMapOrder) {
  // The payload holds every key any family reads, including "npm" and since_previous_seconds, so
  // each optional metric appears and can be checked against the row's names.
  const char* const full_payload = R"({"timing": {"duration_seconds": 1, "since_previous_seconds": 60},
      "conclusion": "failure", "summary": {"total": 3, "failed": 1, "skipped": 1, "critical": 1},
      "execution": {"duration_seconds": 2}, "line_rate": 0.5, "branch_rate": 0.5,
      "snapshot": {"total_count": 4, "max_depth": 2}, "ecosystem": "npm",
      "structure": {"endpoint_count": 2, "type_count": 1, "field_count": 3, "resource_count": 1, "resource_types": 1},
      "diff": {}, "is_prerelease": true, "asset_count": 2, "stats": {"event_count": 1, "user_count": 1},
      "is_unhandled": true, "findings": [{"fixed_version": "1"}]})";
  json event = core::parse_json(std::string(R"({"payload": )") + full_payload + "}");
  for (const FamilyMetrics& spec : kFamilyMetrics) {
    std::vector<std::string> keys, names;
    json metrics = spec.metric_fn(event);
    for (const auto& item : metrics.items()) keys.push_back(item.key());
    // Empty entries in spec.metrics are not names and are dropped before the comparison.
    for (std::string_view name : spec.metrics) {
      if (!name.empty()) names.emplace_back(name);
    }
    EXPECT_EQ(keys, names) << spec.family->name;
  }
}

// For every row, an event without payload raises core::KeyError whose key() is "payload" and whose
// message names it.
TEST(FamilyMetrics, EveryFamilyNeedsPayload) {
  for (const FamilyMetrics& spec : kFamilyMetrics) {
    json event = core::parse_json(R"({"event_id": "ev-7", "source_family": "x"})");
    try {
      spec.metric_fn(event);
      ADD_FAILURE() << spec.family->name << " accepted an event without payload";
    } catch (const core::KeyError& e) {
      EXPECT_EQ(e.key(), "payload") << spec.family->name;
      EXPECT_NE(std::string(e.what()).find("payload"), std::string::npos);
    }
  }
}

// mentions is text that the error message must contain, such as the path of the bad field.
struct ErrorCase {
  const char* name;
  FamilyMetricFn fn;
  const char* event;
  const char* mentions;
};

class MetricErrors : public ::testing::TestWithParam<ErrorCase> {};

// Only core::TypeError is caught, so another error kind escapes and fails the case.
TEST_P(MetricErrors, RefusedWithTypeError) {
  const ErrorCase& c = GetParam();
  json event = core::parse_json(c.event);
  try {
    c.fn(event);
    ADD_FAILURE() << c.name << ": no error";
  } catch (const core::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos)
        << c.name << ": " << e.what();
  }
}

// A section that is not an object, such as a null, a list, a text or a number, is refused by its
// name. So is a findings entry that is not an object, named by its index as in "findings[0]". A
// null, text or list operand is refused by its field name: numbers written as text, such as "4" or
// "7200", are not converted. By contrast, a null ci duration is kept, as the rules above show.
const ErrorCase kErrors[] = {
    {"event not a map", &ci_metrics, "[1]", "event"},
    {"payload null", &coverage_metrics, R"({"payload": null})", "payload"},
    {"payload list", &schema_metrics, R"({"payload": []})", "payload"},
    {"timing null", &ci_metrics, R"({"payload": {"timing": null}})", "timing"},
    {"summary text", &testing_metrics, R"({"payload": {"summary": "x"}})", "summary"},
    {"execution list", &testing_metrics, R"({"payload": {"execution": []}})", "execution"},
    {"snapshot null", &dependency_metrics, R"({"payload": {"snapshot": null}})", "snapshot"},
    {"diff null", &config_metrics, R"({"payload": {"diff": null}})", "diff"},
    {"stats number", &error_tracking_metrics, R"({"payload": {"stats": 3}})", "stats"},
    {"timing of a release", &deployment_metrics, R"({"payload": {"timing": null}})", "timing"},
    {"findings null", &security_metrics, R"({"payload": {"findings": null}})", "findings"},
    {"finding text", &security_metrics, R"({"payload": {"findings": ["CVE-1"]}})", "findings[0]"},
    {"null total in testing", &testing_metrics, R"({"payload": {"summary": {"total": null}}})", "total"},
    {"null total in security", &security_metrics, R"({"payload": {"summary": {"total": null}}})", "total"},
    {"text failed", &testing_metrics, R"({"payload": {"summary": {"failed": "3"}}})", "failed"},
    {"null churn term", &config_metrics, R"({"payload": {"diff": {"resources_added": null}}})",
     "resources_added"},
    {"list schema term", &schema_metrics, R"({"payload": {"diff": {"types_added": []}}})", "types_added"},
    {"text endpoint divisor", &schema_metrics, R"({"payload": {"structure": {"endpoint_count": "4"}}})",
     "endpoint_count"},
    {"text cadence", &deployment_metrics,
     R"({"payload": {"timing": {"since_previous_seconds": "7200"}}})", "since_previous_seconds"},
};
INSTANTIATE_TEST_SUITE_P(BadInput, MetricErrors, ::testing::ValuesIn(kErrors));

// An integer sum is kept only inside the signed 64-bit range that every
// integer read is in; beyond it the sum is refused, never kept unsigned.
TEST(FamilyMetrics, IntegerChurnBeyondSixtyFourBitsIsAClearError) {
  // Each case lands one step past an end of the signed 64-bit range: INT64_MAX + 1, INT64_MIN - 1,
  // two halves of 2^63, and the schema sums INT64_MAX + 1 and -INT64_MAX - 2.
  struct Case {
    FamilyMetricFn fn;
    const char* diff;
    const char* mentions;
  } cases[] = {
      {&config_metrics, R"({"resources_added": 9223372036854775807, "resources_removed": 1})", "config_churn"},
      {&config_metrics, R"({"resources_removed": -9223372036854775808, "resources_modified": -1})",
       "config_churn"},
      {&config_metrics, R"({"resources_added": 4611686018427387904, "resources_removed": 4611686018427387904})",
       "config_churn"},
      {&schema_metrics, R"({"endpoints_added": 9223372036854775807, "types_removed": 1})", "schema_churn"},
      {&schema_metrics, R"({"fields_removed": -9223372036854775807, "types_added": -2})", "schema_churn"},
  };
  for (const Case& c : cases) {
    json event = core::parse_json(std::string(R"({"payload": {"diff": )") + c.diff + "}}");
    try {
      c.fn(event);
      ADD_FAILURE() << c.diff << ": no error";
    } catch (const core::Error& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(c.mentions), std::string::npos) << m;
      EXPECT_NE(m.find("outside the signed 64-bit range"), std::string::npos) << m;
    }
  }
}

TEST(FamilyMetrics, TableBindsFamiliesInRunOrder) {
  const char* order[] = {"ci",         "testing",  "coverage", "dependency",    "schema",
                         "deployment", "config",   "security", "error_tracking"};
  const char* labels[] = {"github_actions",  "junit_xml", "coverage_xml", "pip",   "openapi",
                          "github_releases", "terraform", "trivy",        "sentry"};
  // The rows run in the same order as the run methods. Each signal file is the family name plus
  // "_signals.json", and find_family_metrics returns the row's own address.
  for (std::size_t i = 0; i < kNonGitFamilyCount; ++i) {
    EXPECT_EQ(kFamilyMetrics[i].family->name, order[i]);
    EXPECT_EQ(kFamilyMetrics[i].family->source_type, labels[i]);
    EXPECT_EQ(kFamilyMetrics[i].family->signal_file, std::string(order[i]) + "_signals.json");
    EXPECT_EQ(find_family_metrics(order[i]), &kFamilyMetrics[i]);
  }
  // git has no row here, so the lookup yields nullptr.
  EXPECT_EQ(find_family_metrics("git"), nullptr);
}

}  // namespace
}  // namespace quelmor
