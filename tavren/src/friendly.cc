/*
 * Turns raw analysis values into short phrases for a reader: a change against a usual level, a
 * warning sentence for a metric moving the worrying way, a risk label from a deviation size, a
 * line naming a recurring pattern, a pattern severity and an advisory status. Each function works
 * alone on the JSON it is given. The only shared state is the constant insight table, which is
 * checked against the metric names at compile time.
 */
#include "tavren/friendly.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include "core/numfmt.h"
#include "core/record.h"
#include "workdir/families.h"

namespace tavren::friendly {

namespace {

// One warning sentence, chosen only when both the metric name and the direction text match
// exactly.
struct Insight {
  std::string_view metric;
  std::string_view direction;
  std::string_view text;
};

// Only the direction that should worry a reader has an insight; the opposite
// movement is usually good news and gets no sentence.
constexpr Insight kInsights[] = {
    {"files_touched", "up", "Large changes are harder to review and more likely to hide defects."},
    {"dispersion", "up", "Changes that reach into many areas can have wide-reaching effects."},
    {"change_locality", "down", "This change touches code that has not been changed recently."},
    {"cochange_novelty_ratio", "up", "Files changed together here have rarely changed together before."},
    {"run_duration", "up", "Slower builds delay feedback."},
    {"run_failed", "up", "A failing build blocks changes from shipping."},
    {"total_tests", "down", "Fewer tests ran than usual; some may have been removed or skipped."},
    {"failure_rate", "up", "More tests are failing than usual."},
    {"skip_rate", "up", "More tests are being skipped, which can hide problems."},
    {"suite_duration", "up", "The test suite is getting slower."},
    {"line_rate", "down", "Less of the code is covered by tests."},
    {"branch_rate", "down", "Fewer code paths are covered by tests."},
    {"dependency_count", "up", "More dependencies mean more code you do not control."},
    {"max_depth", "up", "Deeper dependency chains are harder to audit."},
    {"schema_churn", "up", "Large schema changes can break API consumers."},
    {"vulnerability_count", "up", "New vulnerabilities were found."},
    {"critical_count", "up", "Critical vulnerabilities need prompt attention."},
    {"fixable_ratio", "down", "Fewer of the known vulnerabilities have a fix available."},
    {"config_churn", "up", "Large configuration changes carry deployment risk."},
    {"event_count", "up", "This error is happening more often."},
    {"user_count", "up", "More users are affected by this error."},
};
// Keyed to the metric table: a name that is no metric does not compile.
static_assert(std::all_of(std::begin(kInsights), std::end(kInsights),
                          [](const Insight& insight) { return workdir::is_metric(insight.metric); }));

// A list used as a pattern's families, or nothing when it is missing, empty or
// not a list.
const core::json* non_empty_list(const core::json& match, const char* key) {
  auto it = match.find(key);
  if (it == match.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

}  // namespace

// Gives the change as a whole-number percentage of the centre, for example value 150 and centre
// 100 give "50% higher than usual".
std::string relative_change(const core::json& value, const core::json& centre) {
  // Booleans are refused although JSON libraries treat them as numbers: a
  // boolean here means the caller handed over the wrong field.
  const double v = core::as_number(value, "value");
  // A null centre counts as 0, so only the sign of the value is reported.
  const double c = centre.is_null() ? 0.0 : core::as_number(centre, "centre");
  if (c == 0.0) {
    if (v > 0) return "up from a usual level of 0";
    if (v < 0) return "down from a usual level of 0";
    return "about the same as usual";
  }
  // Dividing by the absolute centre keeps the wording right for negative centres: value -5 and
  // centre -10 give 50, so "50% higher".
  const double pct = (v - c) / std::fabs(c) * 100.0;
  // NaN arises only from non-finite inputs, for example two infinities that cancel.
  if (std::isnan(pct)) return "about the same as usual";
  const std::string digits = core::format_fixed(std::fabs(pct), 0);
  // The rounded text is tested, not pct, so 100.4 against 100 (0.4%) reads as unchanged rather
  // than "0% higher".
  if (digits == "0") return "about the same as usual";
  return digits + (pct > 0 ? "% higher than usual" : "% lower than usual");
}

// Anything not in the table gives nothing: non-text inputs, unknown metrics, and the harmless
// direction such as ("line_rate", "up").
std::optional<std::string> metric_insight(const core::json& metric, const core::json& direction) {
  if (!metric.is_string() || !direction.is_string()) return std::nullopt;
  const auto& m = metric.get_ref<const std::string&>();
  const auto& d = direction.get_ref<const std::string&>();
  for (const Insight& insight : kInsights) {
    if (insight.metric == m && insight.direction == d) return std::string(insight.text);
  }
  return std::nullopt;
}

// The sign is ignored and each bound is inclusive: -2.5 gives "medium", exactly 3.5 gives "high",
// and anything under 1.0 gives "minimal".
core::json risk_level(const core::json& deviation) {
  const double size = std::fabs(core::as_number(deviation, "deviation"));
  const char* label = "minimal";
  const char* description = "Within the usual range";
  if (size >= 3.5) {
    label = "high";
    description = "Far outside the usual range";
  } else if (size >= 2.0) {
    label = "medium";
    description = "Clearly outside the usual range";
  } else if (size >= 1.0) {
    label = "low";
    description = "Slightly outside the usual range";
  }
  core::json result = core::json::object();
  result["label"] = label;
  result["description"] = description;
  return result;
}

// A non-empty description wins. Otherwise the families list is used, then the sources list. For
// example, families ["a", "b"] give "Recurring pattern across a, b". An empty families list falls
// through to sources.
std::string friendly_pattern(const core::json& match) {
  core::as_map(match, "match");
  auto description = match.find("description");
  if (description != match.end() && description->is_string() &&
      !description->get_ref<const std::string&>().empty()) {
    return description->get<std::string>();
  }
  const core::json* names = non_empty_list(match, "families");
  if (names == nullptr) names = non_empty_list(match, "sources");
  if (names == nullptr) return "Recurring pattern";
  std::string line = "Recurring pattern across ";
  bool first = true;
  for (const core::json& name : *names) {
    if (!first) line += ", ";
    first = false;
    line += core::plain_text(name);
  }
  return line;
}

// The severity is "watch" only when confidence equals the text "approved". Any other value, or
// none, gives "info".
core::json pattern_risk_assessment(const core::json& match) {
  core::as_map(match, "match");
  auto confidence = match.find("confidence");
  const bool approved = confidence != match.end() && *confidence == "approved";
  core::json result = core::json::object();
  result["severity"] = approved ? "watch" : "info";
  return result;
}

// Returns a bare JSON text, not a map. It is "attention" only when changes is a non-empty list. A
// missing, empty or non-list value gives "clear".
core::json advisory_status(const core::json& advisory) {
  core::as_map(advisory, "advisory");
  auto changes = advisory.find("changes");
  const bool any = changes != advisory.end() && changes->is_array() && !changes->empty();
  return any ? "attention" : "clear";
}

}  // namespace tavren::friendly
