// The module tables of phase 5: where each signal family's file is, and the
// names under which families and metrics are shown to people. Constant; any
// thread may read them.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "workdir/families.h"

namespace veltran {

using Row = std::pair<std::string_view, std::string_view>;

// Signal family -> signal file in phase2/, in reading order: all ten rows of
// the family table.
inline constexpr auto SIGNAL_FILES = workdir::signal_files<workdir::kFamilyCount>();

// Signal family -> display name, from the family table.
inline constexpr std::array<Row, workdir::kFamilyCount> FAMILY_LABELS = workdir::family_labels();

// Metric -> display name, family by family in SIGNAL_FILES order, keyed to
// the metric table. Not every metric has a row (failure_rate has none).
inline constexpr std::array<Row, 29> METRIC_LABELS = {{
    {"files_touched", "Files Changed"},
    {"dispersion", "Change Dispersion"},
    {"change_locality", "Change Locality"},
    {"cochange_novelty_ratio", "Co-change Novelty"},
    {"run_duration", "Build Duration"},
    {"run_failed", "Build Failure"},
    {"total_tests", "Test Count"},
    {"skip_rate", "Skip Rate"},
    {"suite_duration", "Suite Duration"},
    {"line_rate", "Line Coverage"},
    {"branch_rate", "Branch Coverage"},
    {"dependency_count", "Total Dependencies"},
    {"max_depth", "Dependency Depth"},
    {"endpoint_count", "API Endpoints"},
    {"type_count", "API Types"},
    {"field_count", "API Fields"},
    {"schema_churn", "Schema Churn"},
    {"release_cadence_hours", "Release Cadence"},
    {"is_prerelease", "Pre-release"},
    {"asset_count", "Release Assets"},
    {"resource_count", "Resources"},
    {"resource_type_count", "Resource Types"},
    {"config_churn", "Config Churn"},
    {"vulnerability_count", "Vulnerabilities"},
    {"critical_count", "Critical Vulnerabilities"},
    {"fixable_ratio", "Fixable Ratio"},
    {"event_count", "Error Occurrences"},
    {"user_count", "Affected Users"},
    {"is_unhandled", "Unhandled Exception"},
}};
static_assert(std::all_of(METRIC_LABELS.begin(), METRIC_LABELS.end(),
                          [](const Row& row) { return workdir::is_metric(row.first); }));

// The label of a family or metric, or the key itself when the table has no
// row for it.
std::string_view family_label(std::string_view family);
std::string_view metric_label(std::string_view metric);

}  // namespace veltran
