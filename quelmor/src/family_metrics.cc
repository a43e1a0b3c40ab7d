#include "quelmor/family_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/errors.h"
#include "core/number.h"
#include "core/record.h"
#include "core/truthy.h"

namespace quelmor {
namespace {

using core::json;
using core::Number;
using int128 = __int128;
using uint128 = unsigned __int128;
using core::lookup;

// Messages say what is wrong, in words ("payload is a list, not a map"); the
// runs put the event's file and id before them.
constexpr core::Wording kWording = core::Wording::kIsNot;

const json& payload_of(const json& event) {
  core::as_map(event, "event", kWording);
  return core::as_map(core::required(event, "payload", ""), "payload", kWording);
}

// A nested map of the payload; a missing key counts as an empty map, while a
// key present with anything but a map (null included) is refused.
const json& sub_map(const json& payload, const char* key) {
  return core::as_map(core::value_or(payload, key, core::empty_map()),
                      [key] { return std::string("payload.") + key; }, kWording);
}

// The values a missing key is read as. A value taken as stored keeps null
// (meaning "no value").
const json kZeroFloat = 0.0;
const json kZero = 0;
const json kOne = 1;
const json kEmptyList = json::array();

// An operand of the metric arithmetic: a number, or a boolean as 1 or 0.
Number operand(const json& map, const char* key, std::int64_t fallback, const char* what) {
  const json* value = lookup(map, key);
  if (value == nullptr) return Number::of_int(fallback);
  return Number::from_json(*value, what);
}

// The divisor of every rate: v itself unless it is less than 1, then the
// integer 1. NaN is not less than 1 and so stays.
Number at_least_one(const Number& v) {
  static const Number kOne = Number::of_int(1);
  return core::num_less(v, kOne) ? kOne : v;
}

int bit_length(uint128 v) {
  auto hi = static_cast<std::uint64_t>(v >> 64);
  auto lo = static_cast<std::uint64_t>(v);
  if (hi != 0) return 128 - __builtin_clzll(hi);
  if (lo != 0) return 64 - __builtin_clzll(lo);
  return 0;
}

// a / b correctly rounded to the nearest double, for |a| < 2^120 and
// 1 <= b < 2^64. Integers beyond 2^53 would be rounded twice by a plain double
// division; a quotient carried to at least 56 bits with a sticky bit for the
// remainder rounds once, in the conversion.
double exact_quotient(int128 a, uint128 b) {
  constexpr int128 kExactDouble = int128{1} << 53;
  if (a > -kExactDouble && a < kExactDouble && b < static_cast<uint128>(kExactDouble)) {
    return static_cast<double>(a) / static_cast<double>(b);
  }
  bool negative = a < 0;
  uint128 magnitude = negative ? -static_cast<uint128>(a) : static_cast<uint128>(a);
  int shift = std::max(0, 56 + bit_length(b) - bit_length(magnitude));
  uint128 scaled = magnitude << shift;
  uint128 q = scaled / b;
  if (scaled % b != 0) q |= 1;
  double result = std::ldexp(static_cast<double>(q), -shift);
  return negative ? -result : result;
}

int128 wide(const Number& n) {
  return n.kind == Number::Kind::UInt ? static_cast<int128>(n.u) : static_cast<int128>(n.i);
}

// The floating-point quotient of two metric operands. The divisor is always at
// least 1 (or NaN), so no division by zero can occur.
double quotient(int128 numerator_int, bool numerator_is_int, double numerator_float,
                const Number& divisor) {
  if (numerator_is_int && divisor.is_int()) {
    return exact_quotient(numerator_int, static_cast<uint128>(wide(divisor)));
  }
  double n = numerator_is_int ? static_cast<double>(numerator_int) : numerator_float;
  return n / divisor.as_double();
}

double quotient(const Number& numerator, const Number& divisor) {
  if (numerator.is_int()) return quotient(wide(numerator), true, 0.0, divisor);
  return quotient(0, false, numerator.d, divisor);
}

// A left-to-right sum that stays an exact integer while every term is one and
// turns floating-point at the first floating-point term, as mixed arithmetic
// does.
class Sum {
 public:
  void add(const Number& term) {
    if (!is_float_) {
      if (term.is_int()) {
        int_ += wide(term);
        return;
      }
      float_ = static_cast<double>(int_);
      is_float_ = true;
    }
    float_ += term.as_double();
  }

  // An integer sum must stay in the signed 64-bit range, as every integer that
  // is read does; `what` names the sum in the refusal.
  void check(const char* what) const {
    if (!is_float_ && (int_ < INT64_MIN || int_ > INT64_MAX)) {
      throw core::Error(std::string(what) + " is outside the signed 64-bit range");
    }
  }

  double over(const Number& divisor, const char* what) const {
    check(what);
    return quotient(int_, !is_float_, float_, divisor);
  }

  json value(const char* what) const {
    check(what);
    if (is_float_) return float_;
    return static_cast<std::int64_t>(int_);
  }

 private:
  bool is_float_ = false;
  int128 int_ = 0;
  double float_ = 0.0;
};

double flag(bool on) { return on ? 1.0 : 0.0; }

}  // namespace

json ci_metrics(const json& event) {
  const json& payload = payload_of(event);
  const json& timing = sub_map(payload, "timing");
  json metrics = json::object();
  metrics["run_duration"] = core::value_or(timing, "duration_seconds", kZeroFloat);
  // A present conclusion wins even when it is null or empty; status is only the
  // fallback for runs that report no conclusion at all.
  const json* outcome = lookup(payload, "conclusion");
  if (outcome == nullptr) outcome = lookup(payload, "status");
  metrics["run_failed"] = flag(outcome != nullptr && outcome->is_string() &&
                               outcome->get_ref<const std::string&>() == "failure");
  return metrics;
}

json testing_metrics(const json& event) {
  const json& payload = payload_of(event);
  const json& summary = sub_map(payload, "summary");
  const json& execution = sub_map(payload, "execution");
  json metrics = json::object();
  metrics["total_tests"] = core::value_or(summary, "total", kZero);
  Number divisor = at_least_one(operand(summary, "total", 0, "payload.summary.total"));
  metrics["failure_rate"] =
      quotient(operand(summary, "failed", 0, "payload.summary.failed"), divisor);
  metrics["skip_rate"] =
      quotient(operand(summary, "skipped", 0, "payload.summary.skipped"), divisor);
  metrics["suite_duration"] = core::value_or(execution, "duration_seconds", kZeroFloat);
  return metrics;
}

json coverage_metrics(const json& event) {
  const json& payload = payload_of(event);
  json metrics = json::object();
  metrics["line_rate"] = core::value_or(payload, "line_rate", kZeroFloat);
  metrics["branch_rate"] = core::value_or(payload, "branch_rate", kZeroFloat);
  return metrics;
}

json dependency_metrics(const json& event) {
  const json& payload = payload_of(event);
  const json& snapshot = sub_map(payload, "snapshot");
  json metrics = json::object();
  metrics["dependency_count"] = core::value_or(snapshot, "total_count", kZero);
  // Only these ecosystems report a meaningful tree depth.
  const json* ecosystem = lookup(payload, "ecosystem");
  if (ecosystem != nullptr && ecosystem->is_string()) {
    const auto& name = ecosystem->get_ref<const std::string&>();
    if (name == "npm" || name == "go" || name == "cargo" || name == "bundler") {
      metrics["max_depth"] = core::value_or(snapshot, "max_depth", kOne);
    }
  }
  return metrics;
}

json schema_metrics(const json& event) {
  const json& payload = payload_of(event);
  const json& structure = sub_map(payload, "structure");
  const json& diff = sub_map(payload, "diff");
  json metrics = json::object();
  metrics["endpoint_count"] = core::value_or(structure, "endpoint_count", kZero);
  metrics["type_count"] = core::value_or(structure, "type_count", kZero);
  metrics["field_count"] = core::value_or(structure, "field_count", kZero);
  Sum churn;
  for (const char* key : {"endpoints_added", "endpoints_removed", "fields_added",
                          "fields_removed", "types_added", "types_removed"}) {
    churn.add(operand(diff, key, 0, (std::string("payload.diff.") + key).c_str()));
  }
  // Field and type changes are scaled by the endpoint count too: churn per endpoint.
  metrics["schema_churn"] = churn.over(
      at_least_one(operand(structure, "endpoint_count", 0, "payload.structure.endpoint_count")),
      "the schema_churn sum of payload.diff's six counts");
  return metrics;
}

json deployment_metrics(const json& event) {
  const json& payload = payload_of(event);
  const json& timing = sub_map(payload, "timing");
  json metrics = json::object();
  const json* prerelease = lookup(payload, "is_prerelease");
  metrics["is_prerelease"] = flag(prerelease != nullptr && core::truthy(*prerelease));
  metrics["asset_count"] = core::value_or(payload, "asset_count", kZero);
  const json* since = lookup(timing, "since_previous_seconds");
  if (since != nullptr && !since->is_null()) {
    metrics["release_cadence_hours"] =
        Number::from_json(*since, "payload.timing.since_previous_seconds").as_double() / 3600.0;
  }
  return metrics;
}

json config_metrics(const json& event) {
  const json& payload = payload_of(event);
  const json& structure = sub_map(payload, "structure");
  const json& diff = sub_map(payload, "diff");
  json metrics = json::object();
  metrics["resource_count"] = core::value_or(structure, "resource_count", kZero);
  metrics["resource_type_count"] = core::value_or(structure, "resource_types", kZero);
  Sum churn;
  for (const char* key : {"resources_added", "resources_removed", "resources_modified"}) {
    churn.add(operand(diff, key, 0, (std::string("payload.diff.") + key).c_str()));
  }
  metrics["config_churn"] =
      churn.value("the config_churn sum of payload.diff.resources_added, resources_removed and resources_modified");
  return metrics;
}

json security_metrics(const json& event) {
  const json& payload = payload_of(event);
  const json& summary = sub_map(payload, "summary");
  const json& findings =
      core::as_list(core::value_or(payload, "findings", kEmptyList), "payload.findings", kWording);
  json metrics = json::object();
  metrics["vulnerability_count"] = core::value_or(summary, "total", kZero);
  metrics["critical_count"] = core::value_or(summary, "critical", kZero);
  std::int64_t fixable = 0;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const json& finding =
        core::as_map(findings[i], [i] { return "payload.findings[" + std::to_string(i) + "]"; }, kWording);
    const json* fixed = lookup(finding, "fixed_version");
    if (fixed != nullptr && core::truthy(*fixed)) ++fixable;
  }
  // The divisor is the reported total, not the list length, so the ratio can
  // exceed 1 when the list is longer than the summary says.
  metrics["fixable_ratio"] = quotient(
      Number::of_int(fixable), at_least_one(operand(summary, "total", 0, "payload.summary.total")));
  return metrics;
}

json error_tracking_metrics(const json& event) {
  const json& payload = payload_of(event);
  const json& stats = sub_map(payload, "stats");
  json metrics = json::object();
  metrics["event_count"] = core::value_or(stats, "event_count", kZero);
  metrics["user_count"] = core::value_or(stats, "user_count", kZero);
  const json* unhandled = lookup(payload, "is_unhandled");
  metrics["is_unhandled"] = flag(unhandled != nullptr && core::truthy(*unhandled));
  return metrics;
}

// Each family's metric names come from the one metric table, in the order
// its function adds them.
consteval FamilyMetrics metrics_row(std::string_view family, FamilyMetricFn metric_fn) {
  return {&workdir::family(family), metric_fn, workdir::family_metric_names<kMaxFamilyMetrics>(family)};
}

constexpr std::array<FamilyMetrics, kNonGitFamilyCount> kFamilyMetrics = {{
    metrics_row("ci", &ci_metrics),
    metrics_row("testing", &testing_metrics),
    metrics_row("coverage", &coverage_metrics),
    metrics_row("dependency", &dependency_metrics),
    metrics_row("schema", &schema_metrics),
    metrics_row("deployment", &deployment_metrics),
    metrics_row("config", &config_metrics),
    metrics_row("security", &security_metrics),
    metrics_row("error_tracking", &error_tracking_metrics),
}};

// The runs find a family's metrics by its row number: row i here must be row
// i + 1 of the family table.
static_assert([] {
  for (std::size_t i = 0; i < kNonGitFamilyCount; ++i) {
    if (kFamilyMetrics[i].family != &workdir::SIGNAL_FAMILIES[i + 1]) return false;
  }
  return true;
}());

const FamilyMetrics* find_family_metrics(std::string_view family) {
  for (const FamilyMetrics& row : kFamilyMetrics) {
    if (row.family->name == family) return &row;
  }
  return nullptr;
}

}  // namespace quelmor
