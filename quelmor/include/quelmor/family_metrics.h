// The metric computations of the nine signal families other than git, and the
// table that binds each family to its signal label, signal file and metric
// computation.
//
// Each `<family>_metrics` turns one Phase 1 event into the family's metric map:
// an ordered map from metric name to value (integer, floating-point number,
// null for "no value", or whatever JSON value the event stored). Stored values
// pass through with their kind; defaults and computed values have fixed kinds.
// The functions keep no state and may run on any thread. Bad input (no
// payload, a sub-map that is not a map, arithmetic on something that is not a
// number) ends the call with core::KeyError, core::TypeError or core::Error.
#pragma once

#include <array>
#include <string_view>

#include "core/json.h"

namespace quelmor {

core::json ci_metrics(const core::json& event);
core::json testing_metrics(const core::json& event);
core::json coverage_metrics(const core::json& event);
core::json dependency_metrics(const core::json& event);
core::json schema_metrics(const core::json& event);
core::json deployment_metrics(const core::json& event);
core::json config_metrics(const core::json& event);
core::json security_metrics(const core::json& event);
core::json error_tracking_metrics(const core::json& event);

using MetricFn = core::json (*)(const core::json& event);

// The most metrics a family's map holds.
inline constexpr std::size_t kMaxFamilyMetrics = 4;

// One row of the family table. The family word selects the events (by their
// `source_family`), is the `engine_id` of every signal and the stem of the
// signal file; the label is written as every signal's `source_type`.
// `metrics` names every key `metric_fn` can return, in the order it adds them
// (empty views after the last).
struct FamilySpec {
  std::string_view family;
  std::string_view source_type;
  std::string_view signal_file;
  MetricFn metric_fn;
  std::array<std::string_view, kMaxFamilyMetrics> metrics;
};

// The nine families in run order: ci, testing, coverage, dependency, schema,
// deployment, config, security, error_tracking.
inline constexpr std::size_t kFamilyCount = 9;
extern const std::array<FamilySpec, kFamilyCount> kFamilySpecs;

// The row of `family`, or nullptr when it names none of the nine.
const FamilySpec* find_family(std::string_view family);

}  // namespace quelmor
