// Comparison of two advisories for fix verification: which changes flagged
// before are gone, which persist, which are new and which come back after
// users had accepted them. A free function without state; any thread may call
// it.
#pragma once

#include <string>

#include "core/json.h"

namespace tavren::history {

// How errors name the two advisories: a caller that read one from a file
// names the file.
struct Names {
  std::string before = "the before advisory";
  std::string after = "the after advisory";
};

// Sorts the changes of two advisories (maps) by their (`family`, `metric`)
// pair, the first change of a pair in an advisory counting, into a new map
// with, in this order:
//   resolved     pairs of `before` missing from `after` and not among after's
//                `summary.accepted_metrics`, in before's order: {family,
//                metric, was_deviation}
//   persisting   pairs in both, in before's order: {family, metric,
//                was_deviation, now_deviation, improved = |now| < |was|}
//   new          pairs of `after` missing from `before` and not among before's
//                `summary.accepted_metrics` ("family/metric"), in after's
//                order: {family, metric, deviation_stddev}
//   regressions  the same pairs that before had accepted, same keys.
//   accepted     pairs of `before` that `after` left out because users have
//                accepted them since (among after's
//                `summary.accepted_metrics`), in before's order, keys as
//                resolved: still deviating, so not resolved.
// An advisory without `changes` has none. Throws core::TypeError naming the
// advisory (as `names` has it) and the change when an advisory, its
// `changes`, a change or `summary.accepted_metrics` has the wrong kind,
// core::KeyError when a change lacks `family`, `metric` or
// `deviation_stddev`.
core::json diff_advisories(const core::json& before, const core::json& after, const Names& names = {});

}  // namespace tavren::history
