/*
 * Collapses a list of pattern matches to one record per group and orders the survivors for
 * display. Each record's group key is built from its sorted families (or its sources when it has
 * no families) plus its sorted canonical metrics. Within a group, the record with the largest
 * absolute correlation wins and keeps the slot of the group's first record. Survivors are ranked
 * by the severity of their risk assessment, then by strength, and the result is cut to a limit.
 * `_content_hash` forwards to `core::content_hash16`.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/hash.h"
#include "core/record.h"
#include "tavren/friendly.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace {

// Locality and dispersion measure one thing from opposite ends, so a pattern
// over either is one pattern to a reader.
std::string canonical_metric(const core::json& metric) {
  // The comparison is against a text, so a non-text metric never maps here and falls to its
  // canonical form below.
  if (metric == "change_locality") return "dispersion";
  return metric.is_string() ? metric.get<std::string>() : core::to_canonical(metric);
}

const core::json* non_empty_list(const core::json& record, const char* key) {
  const core::json* list = core::list_or_none(record, key, "pattern match");
  // An absent list and an empty list both give nullptr, so an empty "families" list still lets
  // `group_key` fall back to "sources".
  return list == nullptr || list->empty() ? nullptr : list;
}

std::vector<std::string> sorted_texts(const core::json* list, bool canonical) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const core::json& item : *list) {
    out.push_back(canonical ? canonical_metric(item) : item.is_string() ? item.get<std::string>()
                                                                        : core::to_canonical(item));
  }
  // Sorting makes the key blind to order: ["b","a"] and ["a","b"] land in the same group.
  std::sort(out.begin(), out.end());
  return out;
}

// (families or else sources, canonical metrics), both sorted, as one text.
std::string group_key(const core::json& record) {
  const core::json* families = non_empty_list(record, "families");
  if (families == nullptr) families = non_empty_list(record, "sources");
  core::json key = core::json::array();
  key.push_back(sorted_texts(families, false));
  key.push_back(sorted_texts(non_empty_list(record, "metrics"), true));
  return core::to_canonical(key);
}

double strength(const core::json& record) {
  for (const char* key : {"correlation", "correlation_strength"}) {
    auto it = record.find(key);
    // The first key holding a nonzero number wins, so a correlation of 0 falls through to
    // "correlation_strength". The absolute value lets -0.8 outrank 0.5.
    if (it != record.end() && it->is_number() && it->get<double>() != 0.0) return std::fabs(it->get<double>());
  }
  return 0.0;
}

}  // namespace

int _sev_rank(const core::json& severity) {
  if (severity == "positive") return 0;
  if (severity == "watch") return 2;
  if (severity == "concern") return 3;
  if (severity == "critical") return 4;
  // Rank 1 places unknown severities between "positive" and "watch".
  return 1;  // "info" and anything unknown
}

core::json _dedup_and_limit_patterns(const core::json& patterns, std::size_t limit) {
  core::as_list(patterns, "patterns");
  struct Kept {
    const core::json* record;
    double strength;
    int rank = 0;
  };
  std::vector<Kept> kept;
  std::unordered_map<std::string, std::size_t> seen;
  for (const core::json& record : patterns) {
    core::as_map(record, "a pattern match");
    const double corr = strength(record);
    // `emplace` inserts only on a key's first sight and stores the record's index in `kept`. A
    // repeat returns the existing index with `fresh` false.
    auto [it, fresh] = seen.emplace(group_key(record), kept.size());
    if (fresh) {
      kept.push_back({&record, corr});
    } else if (corr > kept[it->second].strength) {
      // The test is strict, so on equal strength the earlier record stays.
      kept[it->second] = {&record, corr};  // in the place of the first of its group
    }
  }
  for (Kept& k : kept) {
    // The assessment runs once per survivor, not once per comparison in the sort.
    const core::json risk = tavren::friendly::pattern_risk_assessment(*k.record);
    k.rank = _sev_rank(core::required(risk, "severity", "pattern risk assessment"));
  }
  // Higher rank comes first, so "critical" (4) sorts before "watch" (2); equal ranks order by
  // strength, descending. The sort is stable, so full ties keep first-seen order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.strength > b.strength;
  });
  core::json out = core::json::array();
  // A limit of 0 gives an empty array.
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i) out.push_back(*kept[i].record);
  return out;
}

std::string _content_hash(const core::json& data) { return core::content_hash16(data); }

}  // namespace veltran
