// The signal families of a work directory: the one table that phase 2 writes
// its signal files by and phases 3 to 5 read them by. Each phase's own
// tables (phase 2's metric computations, the SIGNAL_FILES of phases 3 to 5,
// phase 5's FAMILY_LABELS) are views of it or keyed to its rows, so the
// writer and the readers cannot name a file differently. Beside it, the one
// table of the metrics each family's signals carry and of how their values
// are shown: the phases' tables by metric (the sentences of phase 3, the
// insights of tavren::friendly, phase 5's METRIC_LABELS) name only metrics
// of it. Constant; any thread may read them.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace workdir {

// One signal family.
struct SignalFamily {
  // The family word: the `engine_id` of its signals and the key of every
  // table of the phases.
  std::string_view name;
  // The `source_family` of its Phase 1 events. Phase 2 picks the events of
  // every family by it, except git's, which it picks by `source_type`.
  std::string_view source_family;
  // The `source_type` phase 2 writes into the family's signals; for git also
  // the `source_type` that picks its events.
  std::string_view source_type;
  // The family's signal file in phase2/.
  std::string_view signal_file;
  // How advisories show the family.
  std::string_view label;
};

inline constexpr std::size_t kFamilyCount = 10;

// The ten families in load and run order, git first.
inline constexpr std::array<SignalFamily, kFamilyCount> SIGNAL_FAMILIES = {{
    {"git", "version_control", "git", "git_signals.json", "Version Control"},
    {"ci", "ci", "github_actions", "ci_signals.json", "CI / Build"},
    {"testing", "testing", "junit_xml", "testing_signals.json", "Testing"},
    {"coverage", "coverage", "coverage_xml", "coverage_signals.json", "Code Coverage"},
    {"dependency", "dependency", "pip", "dependency_signals.json", "Dependencies"},
    {"schema", "schema", "openapi", "schema_signals.json", "API / Schema"},
    {"deployment", "deployment", "github_releases", "deployment_signals.json", "Deployment"},
    {"config", "config", "terraform", "config_signals.json", "Configuration"},
    {"security", "security", "trivy", "security_signals.json", "Security"},
    {"error_tracking", "error_tracking", "sentry", "error_tracking_signals.json", "Error Tracking"},
}};

// The row number of the family `name`, or kFamilyCount when no family is
// named so.
constexpr std::size_t family_row(std::string_view name) {
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    if (SIGNAL_FAMILIES[i].name == name) return i;
  }
  return kFamilyCount;
}

// The row of the family whose events carry `source_family`, or
// kFamilyCount when none does.
constexpr std::size_t source_family_row(std::string_view source_family) {
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    if (SIGNAL_FAMILIES[i].source_family == source_family) return i;
  }
  return kFamilyCount;
}

// Whether a family is named `name`.
constexpr bool is_family(std::string_view name) { return family_row(name) != kFamilyCount; }

// The row number of the family `name`. Used in constant expressions, where a
// name that is no family does not compile; at run time it throws
// std::out_of_range.
constexpr std::size_t family_index(std::string_view name) {
  const std::size_t row = family_row(name);
  if (row == kFamilyCount) throw std::out_of_range("no signal family is named so");
  return row;
}

// The row of the family `name` (as family_index finds it).
constexpr const SignalFamily& family(std::string_view name) { return SIGNAL_FAMILIES[family_index(name)]; }

// One metric that phase 2 judges.
struct SignalMetric {
  // The `metric` of its signals, and of the changes of an advisory.
  std::string_view name;
  // The family whose events give it: the `name` of a row of SIGNAL_FAMILIES.
  std::string_view family;
  // Whether people read its value as a percentage: a share of 1 shown as
  // "12.5%" by the explanations and the advisory's texts alike.
  bool percentage = false;
};

inline constexpr std::size_t kMetricCount = 30;

// Every metric of every family: family by family in the family table's
// order, each family's metrics in the order phase 2 emits them for one event.
inline constexpr std::array<SignalMetric, kMetricCount> SIGNAL_METRICS = {{
    {"files_touched", "git"},
    {"dispersion", "git"},
    {"change_locality", "git"},
    {"cochange_novelty_ratio", "git"},
    {"run_duration", "ci"},
    {"run_failed", "ci", true},
    {"total_tests", "testing"},
    {"failure_rate", "testing"},
    {"skip_rate", "testing", true},
    {"suite_duration", "testing"},
    {"line_rate", "coverage"},
    {"branch_rate", "coverage"},
    {"dependency_count", "dependency"},
    {"max_depth", "dependency"},
    {"endpoint_count", "schema"},
    {"type_count", "schema"},
    {"field_count", "schema"},
    {"schema_churn", "schema"},
    {"is_prerelease", "deployment", true},
    {"asset_count", "deployment"},
    {"release_cadence_hours", "deployment"},
    {"resource_count", "config"},
    {"resource_type_count", "config"},
    {"config_churn", "config"},
    {"vulnerability_count", "security"},
    {"critical_count", "security"},
    {"fixable_ratio", "security", true},
    {"event_count", "error_tracking"},
    {"user_count", "error_tracking"},
    {"is_unhandled", "error_tracking"},
}};

// Every row names a family, and the families come in table order, each with
// at least one metric and none named twice.
static_assert([] {
  std::size_t at = 0;
  for (const SignalFamily& f : SIGNAL_FAMILIES) {
    const std::size_t first = at;
    for (; at < kMetricCount && SIGNAL_METRICS[at].family == f.name; ++at) {
      for (std::size_t k = first; k < at; ++k) {
        if (SIGNAL_METRICS[k].name == SIGNAL_METRICS[at].name) return false;
      }
    }
    if (at == first) return false;
  }
  return at == kMetricCount;
}());

// Whether any family's signals carry the metric `name`.
constexpr bool is_metric(std::string_view name) {
  for (const SignalMetric& m : SIGNAL_METRICS) {
    if (m.name == name) return true;
  }
  return false;
}

// Whether the metric `name` is shown as a percentage; false for a name that
// is no metric.
constexpr bool shown_as_percentage(std::string_view name) {
  for (const SignalMetric& m : SIGNAL_METRICS) {
    if (m.name == name) return m.percentage;
  }
  return false;
}

// Whether the signals of the family `family` carry the metric `metric`.
constexpr bool is_family_metric(std::string_view family, std::string_view metric) {
  for (const SignalMetric& m : SIGNAL_METRICS) {
    if (m.family == family && m.name == metric) return true;
  }
  return false;
}

// The metrics of the family `family` in the order phase 2 emits them, then
// empty views up to N. A name that is no family, or a family of more than N
// metrics, does not compile.
template <std::size_t N>
consteval std::array<std::string_view, N> family_metric_names(std::string_view family) {
  family_index(family);
  std::array<std::string_view, N> names{};
  std::size_t n = 0;
  for (const SignalMetric& m : SIGNAL_METRICS) {
    if (m.family != family) continue;
    if (n == N) throw std::length_error("the family has more metrics than asked for");
    names[n++] = m.name;
  }
  return names;
}

// (signal family, file or label): a row of the phases' two-column tables.
using FamilyRow = std::pair<std::string_view, std::string_view>;

// The family-to-file part of the table, in table order, less the families
// `left_out` names: the SIGNAL_FILES of a phase. N is the number of rows that
// remain; a wrong N, or a name that is no family, does not compile.
template <std::size_t N>
consteval std::array<FamilyRow, N> signal_files(std::array<std::string_view, kFamilyCount - N> left_out = {}) {
  for (std::string_view name : left_out) family_index(name);
  std::array<FamilyRow, N> rows{};
  std::size_t n = 0;
  for (const SignalFamily& f : SIGNAL_FAMILIES) {
    bool kept = true;
    for (std::string_view name : left_out) kept = kept && name != f.name;
    if (!kept) continue;
    if (n == N) throw std::length_error("more rows remain than asked for");
    rows[n++] = {f.name, f.signal_file};
  }
  if (n != N) throw std::length_error("fewer rows remain than asked for");
  return rows;
}

// The family-to-label part of the table, in table order.
consteval std::array<FamilyRow, kFamilyCount> family_labels() {
  std::array<FamilyRow, kFamilyCount> rows{};
  for (std::size_t i = 0; i < kFamilyCount; ++i) rows[i] = {SIGNAL_FAMILIES[i].name, SIGNAL_FAMILIES[i].label};
  return rows;
}

}  // namespace workdir
