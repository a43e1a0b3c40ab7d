// The fingerprint rule: which way a deviation points, which signals of a batch
// deviate, and the short text that names a set of co-deviating metrics.
// Phase 4 fingerprints its batches and candidate patterns with it and phase 5
// matches its significant signals by it. A fingerprint computed today must
// equal, character for character, one stored by an earlier run, so the sort
// order, the JSON form and the 16-digit cut below are fixed. Stateless; any
// thread may call these.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "workdir/record_lists.h"

namespace workdir {

// (signal family, metric, direction) of one deviating signal. Ordered family
// first, then metric, then direction, each text by code point.
struct Component {
  std::string family;
  std::string metric;
  std::string direction;

  auto operator<=>(const Component&) const = default;
  bool operator==(const Component&) const = default;
};

// "increased" when `deviation` > `threshold`, "decreased" when it is below
// -`threshold`, else "unchanged" (so the threshold itself and NaN are
// "unchanged"); always "unchanged" for the unit "degenerate" (exact text).
std::string_view classify_direction(double deviation, double threshold = 1.0,
                                    std::string_view unit = "modified_zscore");

// One component per signal of `signals` (a JSON list of Phase 2 signals) whose
// direction at `threshold` is not "unchanged", in signal order, repeats kept.
// Degenerate signals and signals with a null measure are skipped; a missing
// deviation map counts as a measure of 0, a missing unit as
// "modified_zscore". Throws core::TypeError when `signals` is not a list, a
// signal or its deviation is not a map, a measure is not a number, a unit is
// not a text, or the family or metric of a deviating signal is not a text;
// core::KeyError when a deviating signal lacks `engine_id` or `metric`. The
// errors name a signal by its file and element when `places` tells where the
// list was read from, else by its index.
std::vector<Component> signals_to_components(const core::json& signals, double threshold = 1.0,
                                             const RecordPlaces* places = nullptr);

// The first 16 lowercase hex digits of the SHA-256 of the sorted components
// written as canonical JSON ([["ci","run_failed","increased"],...]). Order-free;
// a repeated component changes the result. Throws core::TypeError when a text
// is not valid UTF-8.
std::string compute_fingerprint(const std::vector<Component>& signal_components);

}  // namespace workdir
