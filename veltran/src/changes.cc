#include <cmath>
#include <string>

#include "core/errors.h"
#include "core/record.h"
#include "core/truthy.h"
#include "change_parts.h"
#include "facts.h"
#include "values.h"
#include "veltran/veltran.h"
#include "workdir/event_commit.h"

namespace veltran {

namespace {

using values::round_number;

const core::json kEmptyText = "";
const core::json kEmptyList = core::json::array();
const core::json kEmptyMap = core::json::object();
const core::json kDefaultUnit = "modified_zscore";

// Phase 2 writes its deviations unbounded; build times further out than this
// are clock faults, not slow builds.
constexpr double kRunDurationLimit = 100000;

// How errors name a signal that is not named by its place in a file (the
// operations a run does not call, given a signal alone).
std::string signal_name(const core::json& signal) {
  std::string name = "signal";
  auto ref = signal.find("event_ref");
  if (ref != signal.end() && ref->is_string()) name += " of event '" + ref->get<std::string>() + "'";
  return name;
}

}  // namespace

bool facts::is_significant(const core::json& signal, double threshold, const std::function<std::string()>& name) {
  auto found = signal.find("deviation");
  if (found == signal.end()) return false;  // no measure
  const core::json& deviation = core::as_map(*found, [&] { return core::key_name(name(), "deviation"); });
  if (core::truthy(core::value_or(deviation, "degenerate", values::kFalse))) return false;
  auto measure = deviation.find("measure");
  if (measure == deviation.end() || measure->is_null()) return false;
  const double size = std::fabs(core::as_number(*measure, [&] { return name() + ": deviation.measure"; }));
  const core::json& metric = core::value_or(signal, "metric", kEmptyText);
  if (metric == "direct_count") return false;
  if (metric == "run_duration" && size > kRunDurationLimit) return false;
  return size >= threshold;
}

core::json Veltran::_filter_significant(const core::json& signals) const {
  core::as_list(signals, "signals");
  core::json out = core::json::array();
  for (const core::json& signal : signals) {
    if (facts::is_significant(signal, significance_threshold_, [&] { return signal_name(signal); })) {
      out.push_back(signal);
    }
  }
  return out;
}

// A number of the baseline, checked as rounding it would check it.
template <class What>
const core::json& baseline_number(const core::json& value, const What& what) {
  core::as_number(value, what);
  return value;
}

ChangeParts prepare_change(const core::json& signal, const std::string& what, const KeyedRecords& explanations,
                           const KeyedRecords& all_events, const EventNames* names) {
  ChangeParts parts;
  // Keys of the signal's maps are named "<what>: deviation.measure".
  auto inner = [&what](const char* map, const char* key) {
    return [&what, map, key] { return what + ": " + map + (*key != '\0' ? "." : "") + key; };
  };
  const core::json& deviation =
      core::as_map(core::required(signal, "deviation", what), core::name_of_key(what, "deviation"));
  const core::json& measure = core::required(deviation, "measure", inner("deviation", ""));
  const core::json& baseline =
      core::as_map(core::required(signal, "baseline", what), core::name_of_key(what, "baseline"));
  parts.family = &core::required_text(signal, "engine_id", what);
  parts.metric = &core::required_text(signal, "metric", what);
  // The reference goes into the advisory as the change's event, which the
  // texts and the comparison with a later advisory read as a text; phase 3
  // refuses the same signal.
  parts.event_ref = &core::value_or(signal, "event_ref", kEmptyText);
  if (!parts.event_ref->is_string() && !parts.event_ref->is_null()) {
    throw core::wrong_kind(core::key_name(what, "event_ref"), "a text or null", *parts.event_ref);
  }
  const std::string_view ref = values::text_or(*parts.event_ref, "");

  parts.mean = &baseline_number(core::required(baseline, "mean", inner("baseline", "")), inner("baseline", "mean"));
  parts.stddev =
      &baseline_number(core::required(baseline, "stddev", inner("baseline", "")), inner("baseline", "stddev"));
  parts.median = &baseline_number(core::value_or(baseline, "median", *parts.mean), inner("baseline", "median"));
  auto mad = baseline.find("mad");
  if (mad != baseline.end()) parts.mad = &baseline_number(*mad, inner("baseline", "mad"));

  // The explanation of this very signal first, then any of its family and
  // metric.
  const std::string fallback_key = *parts.family + ":" + *parts.metric;
  const core::json* explanation = explanations.find(std::string(ref) + ":" + fallback_key);
  if (explanation == nullptr || !core::truthy(*explanation)) explanation = explanations.find(fallback_key);
  parts.description = explanation ? &core::value_or(*explanation, "summary", kEmptyText) : &kEmptyText;

  parts.trigger_commit = &kEmptyText;
  parts.commit_message = &kEmptyText;
  parts.trigger_files = &kEmptyList;
  parts.observed_at = "";
  if (!all_events.empty() && !ref.empty()) {
    const core::json* found = all_events.find(ref);
    const core::json& event = found ? *found : kEmptyMap;
    const std::string event_what = values::event_name(ref, names);
    const core::json& payload =
        core::as_map(core::value_or(event, "payload", kEmptyMap), [&] { return event_what + ": payload"; });
    parts.observed_at = values::event_time(event, event_what);
    const workdir::EventCommit commit =
        workdir::event_commit(event, event_what + ": payload");
    if (commit.commit != nullptr) parts.trigger_commit = commit.commit;
    // The message stands beside the commit: in a git payload, or in the
    // trigger of any other event.
    if (commit.git) {
      parts.commit_message = &core::value_or(payload, "message", kEmptyText);
      parts.trigger_files = &core::value_or(payload, "files", kEmptyList);
    } else {
      parts.commit_message = &core::value_or(*commit.named_in, "commit_message", kEmptyText);
    }
  }
  parts.observed = &core::required(signal, "observed", what);
  parts.deviation_stddev = round_number(measure, 2, inner("deviation", "measure")());
  parts.unit = &core::value_or(deviation, "unit", kDefaultUnit);
  return parts;
}

core::json build_change(const ChangeParts& parts) {
  core::json normal = core::json::object();
  normal["mean"] = round_number(*parts.mean, 4, "");
  normal["stddev"] = round_number(*parts.stddev, 4, "");
  normal["median"] = round_number(*parts.median, 4, "");
  normal["mad"] = parts.mad == nullptr ? core::json(0) : round_number(*parts.mad, 4, "");
  core::json change = core::json::object();
  change["family"] = *parts.family;
  change["metric"] = *parts.metric;
  change["normal"] = std::move(normal);
  change["current"] = *parts.observed;
  change["deviation_stddev"] = parts.deviation_stddev;
  change["deviation_unit"] = *parts.unit;
  change["description"] = *parts.description;
  change["event_ref"] = *parts.event_ref;
  change["trigger_commit"] = *parts.trigger_commit;
  change["commit_message"] = *parts.commit_message;
  change["observed_at"] = parts.observed_at;
  change["trigger_files"] = *parts.trigger_files;
  return change;
}

core::json Veltran::_format_change(const core::json& signal, const KeyedRecords& explanations,
                                   const KeyedRecords& all_events) const {
  return build_change(prepare_change(signal, signal_name(signal), explanations, all_events));
}

}  // namespace veltran
