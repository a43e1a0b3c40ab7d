#include <cmath>
#include <string>

#include "core/errors.h"
#include "core/truthy.h"
#include "sondrel/sondrel.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace {

using values::get_or;
using values::map_or_empty;
using values::required;
using values::round_number;

const core::json kEmptyText = "";
const core::json kEmptyList = core::json::array();
const core::json kEmptyMap = core::json::object();
const core::json kDefaultUnit = "modified_zscore";

// Phase 2 writes its deviations unbounded; build times further out than this
// are clock faults, not slow builds.
constexpr double kRunDurationLimit = 100000;

std::string signal_name(const core::json& signal) {
  std::string name = "signal";
  auto ref = signal.find("event_ref");
  if (ref != signal.end() && ref->is_string()) name += " of event '" + ref->get<std::string>() + "'";
  return name;
}

const std::string& text_field(const core::json& map, const char* key, const std::string& what) {
  const core::json& value = required(map, key, what);
  if (!value.is_string()) throw core::TypeError(what + ": '" + key + "' must be a text, not " + value.type_name());
  return value.get_ref<const std::string&>();
}

}  // namespace

core::json Veltran::_filter_significant(const core::json& signals) const {
  if (!signals.is_array()) throw core::TypeError(std::string("signals must be a list, not ") + signals.type_name());
  core::json out = core::json::array();
  for (const core::json& signal : signals) {
    auto found = signal.find("deviation");
    if (found == signal.end()) continue;  // no measure
    const core::json& deviation = *found;
    if (!deviation.is_object()) {
      throw core::TypeError(signal_name(signal) + ": 'deviation' must be a map, not " + deviation.type_name());
    }
    if (core::truthy(get_or(deviation, "degenerate", false))) continue;
    auto measure = deviation.find("measure");
    if (measure == deviation.end() || measure->is_null()) continue;
    if (!measure->is_number()) {
      throw core::TypeError(signal_name(signal) + ": 'measure' must be a number, not " + measure->type_name());
    }
    const core::json& metric = get_or(signal, "metric", kEmptyText);
    if (metric == "direct_count") continue;
    const double size = std::fabs(measure->get<double>());
    if (metric == "run_duration" && size > kRunDurationLimit) continue;
    if (size >= significance_threshold_) out.push_back(signal);
  }
  return out;
}

core::json Veltran::_format_change(const core::json& signal, const KeyedRecords& explanations,
                                   const KeyedRecords& all_events) const {
  const std::string what = signal_name(signal);
  const core::json& deviation = required(signal, "deviation", what);
  if (!deviation.is_object()) throw core::TypeError(what + ": 'deviation' must be a map, not " + deviation.type_name());
  const core::json& measure = required(deviation, "measure", what + " deviation");
  const core::json& baseline = required(signal, "baseline", what);
  if (!baseline.is_object()) throw core::TypeError(what + ": 'baseline' must be a map, not " + baseline.type_name());
  const std::string& engine_id = text_field(signal, "engine_id", what);
  const std::string& metric = text_field(signal, "metric", what);
  const core::json& event_ref = get_or(signal, "event_ref", kEmptyText);
  const std::string_view ref = values::text_or(event_ref, "");

  const std::string baseline_what = what + " baseline";
  core::json normal = core::json::object();
  const core::json& mean = required(baseline, "mean", baseline_what);
  normal["mean"] = round_number(mean, 4, baseline_what + " mean");
  normal["stddev"] = round_number(required(baseline, "stddev", baseline_what), 4, baseline_what + " stddev");
  normal["median"] = round_number(get_or(baseline, "median", mean), 4, baseline_what + " median");
  auto mad = baseline.find("mad");
  normal["mad"] = mad == baseline.end() ? core::json(0) : round_number(*mad, 4, baseline_what + " mad");

  // The explanation of this very signal first, then any of its family and
  // metric.
  const std::string fallback_key = engine_id + ":" + metric;
  const core::json* explanation = explanations.find(std::string(ref) + ":" + fallback_key);
  if (explanation == nullptr || !core::truthy(*explanation)) explanation = explanations.find(fallback_key);
  const core::json& description = explanation ? get_or(*explanation, "summary", kEmptyText) : kEmptyText;

  const core::json* trigger_commit = &kEmptyText;
  const core::json* commit_message = &kEmptyText;
  const core::json* trigger_files = &kEmptyList;
  core::json observed_at = "";
  if (!all_events.empty() && !ref.empty()) {
    const core::json* found = all_events.find(ref);
    const core::json& event = found ? *found : kEmptyMap;
    const std::string event_what = "event '" + std::string(ref) + "'";
    const core::json& payload = map_or_empty(event, "payload", event_what + " payload");
    observed_at = sondrel::Sondrel::_extract_event_timestamp(event);
    if (get_or(event, "source_type", nullptr) == "git") {
      trigger_commit = &get_or(payload, "commit_hash", kEmptyText);
      commit_message = &get_or(payload, "message", kEmptyText);
      trigger_files = &get_or(payload, "files", kEmptyList);
    } else {
      const core::json& trigger = map_or_empty(payload, "trigger", event_what + " payload trigger");
      trigger_commit = &get_or(trigger, "commit_sha", kEmptyText);
      commit_message = &get_or(trigger, "commit_message", kEmptyText);
    }
  }

  core::json change = core::json::object();
  change["family"] = engine_id;
  change["metric"] = metric;
  change["normal"] = std::move(normal);
  change["current"] = required(signal, "observed", what);
  change["deviation_stddev"] = round_number(measure, 2, what + " measure");
  change["deviation_unit"] = get_or(deviation, "unit", kDefaultUnit);
  change["description"] = description;
  change["event_ref"] = event_ref;
  change["trigger_commit"] = *trigger_commit;
  change["commit_message"] = *commit_message;
  change["observed_at"] = std::move(observed_at);
  change["trigger_files"] = *trigger_files;
  return change;
}

}  // namespace veltran
