// The metric computations of the nine signal families other than git, and
// phase 2's table that binds each to its row of the family table
// (workdir::SIGNAL_FAMILIES) with the names of the metrics it gives.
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
#include "workdir/families.h"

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

// One of the functions above. (The emitter takes any metric function:
// Quelmor::MetricFn.)
using FamilyMetricFn = core::json (*)(const core::json& event);

// The most metrics a family's map holds.
inline constexpr std::size_t kMaxFamilyMetrics = 4;

// How phase 2 computes the metrics of one family. The family's row of the
// family table gives what its signals and signal file are called; `metrics`
// names every key `metric_fn` can return, in the order it adds them (empty
// views after the last).
struct FamilyMetrics {
  const workdir::SignalFamily* family;
  FamilyMetricFn metric_fn;
  std::array<std::string_view, kMaxFamilyMetrics> metrics;
};

// The nine families other than git, in the family table's order (ci,
// testing, coverage, dependency, schema, deployment, config, security,
// error_tracking): row i holds the family of table row i + 1.
inline constexpr std::size_t kNonGitFamilyCount = workdir::kFamilyCount - 1;
extern const std::array<FamilyMetrics, kNonGitFamilyCount> kFamilyMetrics;

// The row of the family named `family`, or nullptr when it names none of the
// nine.
const FamilyMetrics* find_family_metrics(std::string_view family);

}  // namespace quelmor
