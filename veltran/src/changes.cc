/*
 * Picks out the significant signals and turns each kept one into a change entry. is_significant
 * drops degenerate, measureless and direct_count signals and implausible run_duration values, then
 * compares the absolute measure with the threshold. prepare_change gathers pointers into the
 * signal, the explanation table, the event table and this file's defaults. build_change copies and
 * rounds them into the entry, and _format_change runs both steps in turn.
 */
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
#include "workdir/event_time.h"

namespace veltran {

namespace {

using values::round_number;

// value_or returns a reference to its default, and ChangeParts stores that address. The defaults
// therefore live here for the whole program rather than as temporaries that would leave the
// pointers dangling.
const core::json kEmptyText = "";
const core::json kEmptyList = core::json::array();
const core::json kEmptyMap = core::json::object();
const core::json kDefaultUnit = "modified_zscore";

// Phase 2 writes its deviations unbounded; build times further out than this
// are clock faults, not slow builds.
constexpr double kRunDurationLimit = 100000;

}  // namespace

// The threshold is inclusive and applies to the absolute measure: -3.2 against a threshold of 3
// passes, and so does exactly 3.0. A run_duration measure of 150000 fails whatever the threshold.
bool facts::is_significant(const core::json& signal, double threshold) {
  const core::json& deviation = core::value_or(signal, "deviation", kEmptyMap);
  if (core::truthy(core::value_or(deviation, "degenerate", values::kFalse))) return false;
  auto measure = deviation.find("measure");
  if (measure == deviation.end() || measure->is_null()) return false;
  const double size = std::fabs(measure->get<double>());
  const core::json& metric = core::value_or(signal, "metric", kEmptyText);
  if (metric == "direct_count") return false;
  if (metric == "run_duration" && size > kRunDurationLimit) return false;
  return size >= threshold;
}

core::json Veltran::_filter_significant(const core::json& signals) const {
  core::as_list(signals, "signals");
  core::json out = core::json::array();
  for (const core::json& signal : signals) {
    if (facts::is_significant(signal, significance_threshold_)) out.push_back(signal);
  }
  return out;
}

ChangeParts prepare_change(const core::json& signal, const KeyedRecords& explanations,
                           const KeyedRecords& all_events) {
  ChangeParts parts;
  // The signal passed the signal rules and the significance filter: it has
  // every key read here, of the kinds read, and a measure.
  const core::json& deviation = signal.at("deviation");
  const core::json& measure = deviation.at("measure");
  const core::json& baseline = signal.at("baseline");
  parts.family = &signal.at("engine_id").get_ref<const std::string&>();
  parts.metric = &signal.at("metric").get_ref<const std::string&>();
  parts.event_ref = &core::value_or(signal, "event_ref", kEmptyText);
  const std::string_view ref = values::text_or(*parts.event_ref, "");

  parts.mean = &baseline.at("mean");
  parts.stddev = &baseline.at("stddev");
  // A baseline without a median reports its mean as the median; a missing mad stays null here and
  // becomes 0 in build_change.
  parts.median = &core::value_or(baseline, "median", *parts.mean);
  auto mad = baseline.find("mad");
  if (mad != baseline.end()) parts.mad = &*mad;

  // The explanation of this very signal first, then any of its family and
  // metric.
  const std::string fallback_key = *parts.family + ":" + *parts.metric;
  // Keys join with colons: event e1 of family build and metric run_duration tries
  // e1:build:run_duration, then build:run_duration. An entry that is found but falsy also falls
  // through to the family key.
  const core::json* explanation = explanations.find(std::string(ref) + ":" + fallback_key);
  if (explanation == nullptr || !core::truthy(*explanation)) explanation = explanations.find(fallback_key);
  // With no explanation, or one without a summary, the description is empty text.
  parts.description = explanation ? &core::value_or(*explanation, "summary", kEmptyText) : &kEmptyText;

  parts.trigger_commit = &kEmptyText;
  parts.commit_message = &kEmptyText;
  parts.trigger_files = &kEmptyList;
  parts.observed_at = "";
  // Without events or an event_ref, the commit fields keep the empty defaults set above. A ref
  // that is absent from the table is read as an empty event.
  if (!all_events.empty() && !ref.empty()) {
    const core::json* found = all_events.find(ref);
    const core::json& event = found ? *found : kEmptyMap;
    const core::json& payload = core::value_or(event, "payload", kEmptyMap);
    parts.observed_at = workdir::event_time(event);
    const workdir::EventCommit commit = workdir::event_commit(event);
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
  parts.observed = &signal.at("observed");
  parts.deviation_stddev = round_number(measure, 2, "");
  parts.unit = &core::value_or(deviation, "unit", kDefaultUnit);
  return parts;
}

// Every field is copied out of what the parts point to, so the entry no longer depends on the
// signal or the tables. The baseline numbers are rounded to 4 decimals, and a missing mad becomes
// 0.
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
  return build_change(prepare_change(signal, explanations, all_events));
}

}  // namespace veltran
