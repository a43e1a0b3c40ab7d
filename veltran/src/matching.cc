#include <set>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/record.h"
#include "values.h"
#include "veltran/veltran.h"
#include "workdir/fingerprint.h"
#include "workdir/record_lists.h"

namespace veltran {

namespace {


const core::json kEmptyText = "";
const core::json kEmptyList = core::json::array();
const core::json kZero = 0;

// The families and metrics that the significant signals move beyond 1.0;
// the direction plays no part in matching.
struct Current {
  std::set<std::string, std::less<>> families;
  std::set<std::string, std::less<>> metrics;
};

Current current_of(const core::json& significant_signals, const workdir::RecordPlaces* places) {
  Current current;
  for (const workdir::Component& c : workdir::signals_to_components(significant_signals, 1.0, places)) {
    current.families.insert(c.family);
    current.metrics.insert(c.metric);
  }
  return current;
}

// A list column of a row, which the store's reads give as a list of texts
// (ormatel/stored_columns.h); an empty list where the row lacks it.
const core::json& row_list(const core::json& row, const char* key) { return core::value_or(row, key, kEmptyList); }

// The texts of `list` that `current` holds, distinct and ascending.
core::json overlap(const core::json& list, const std::set<std::string, std::less<>>& current) {
  std::set<std::string, std::less<>> shared;
  for (const core::json& item : list) {
    const std::string& text = item.get_ref<const std::string&>();
    if (current.count(text)) shared.insert(text);
  }
  core::json out = core::json::array();
  for (const std::string& s : shared) out.push_back(s);
  return out;
}

bool matches(const core::json& row, const Current& current) {
  return !overlap(row_list(row, "sources"), current.families).empty() &&
         !overlap(row_list(row, "metrics"), current.metrics).empty();
}

// The semantic description when it is a non-empty text, else the statistical
// one as stored.
core::json description_of(const core::json& row) {
  const core::json& semantic = core::value_or(row, "description_semantic", values::kNull);
  if (semantic.is_string() && !semantic.get_ref<const std::string&>().empty()) return semantic;
  return core::value_or(row, "description_statistical", kEmptyText);
}

void check_lists(const core::json& significant_signals, const core::json& rows) {
  core::as_list(significant_signals, "signals");
  core::as_list(rows, "rows");
  for (const core::json& row : rows) core::as_map(row, "a knowledge-base row");
}

// Both matchers: the rows that share a family and a metric with the current
// deviations, each made into a record by `make`; `places`, when given, names
// the signals.
template <typename Make>
core::json match_rows(const core::json& significant_signals, const workdir::RecordPlaces* places,
                      const core::json& rows, Make make) {
  check_lists(significant_signals, rows);
  core::json out = core::json::array();
  if (rows.empty() || significant_signals.empty()) return out;
  const Current current = current_of(significant_signals, places);
  if (current.families.empty()) return out;
  for (const core::json& row : rows) {
    if (matches(row, current)) out.push_back(make(row, current));
  }
  return out;
}

}  // namespace

core::json Veltran::_match_patterns(const core::json& significant_signals, const core::json& knowledge,
                                   const workdir::RecordPlaces* places) const {
  return match_rows(significant_signals, places, knowledge, [](const core::json& row, const Current&) {
    core::json match = core::json::object();
    match["knowledge_id"] = core::value_or(row, "knowledge_id", kEmptyText);
    match["pattern_type"] = core::value_or(row, "pattern_type", kEmptyText);
    match["confidence"] = "approved";
    match["support_count"] = core::value_or(row, "support_count", kZero);
    match["sources"] = row_list(row, "sources");
    match["metrics"] = row_list(row, "metrics");
    match["description"] = description_of(row);
    return match;
  });
}

core::json Veltran::_match_candidate_patterns(const core::json& significant_signals, const core::json& patterns,
                                              const workdir::RecordPlaces* places) const {
  return match_rows(significant_signals, places, patterns, [](const core::json& row, const Current& current) {
    core::json match = core::json::object();
    auto id = row.find("pattern_id");
    match["pattern_id"] = id != row.end() ? *id : core::value_or(row, "fingerprint", kEmptyText);
    match["correlation"] = core::value_or(row, "correlation_strength", kZero);
    match["families"] = overlap(row_list(row, "sources"), current.families);
    match["metrics"] = overlap(row_list(row, "metrics"), current.metrics);
    match["description"] = description_of(row);
    match["repo_count"] = core::value_or(row, "repo_count", kZero);
    return match;
  });
}

}  // namespace veltran
