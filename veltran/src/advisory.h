// The records in which a phase-5 run hands over its result: the advisory
// record, the all-clear advisory, the evidence as written and the parts they
// share. Pure functions of their arguments; any thread.
#pragma once

#include <string>

#include "core/json.h"

namespace veltran::advisory {

// What one run decided, as the records take it.
struct Outcome {
  const std::string& scope;
  const std::string& now;
  const core::json& period;              // {"from", "to"}
  const core::json& filtered_changes;    // not accepted, sorted
  const core::json& accepted_changes;    // accepted, sorted
  const core::json& pattern_matches;     // after the relevance filter
};

// Both records carry `candidate_patterns` for the readers of advisories, and
// phase 5 never fills it: the matches of Pattern Objects are among
// `pattern_matches`. So it is an empty list, counted as 0.

// The advisory record without its status: `advisory_id` the hash of scope,
// period and the number of changes, `evidence` the written form of the raw
// `evidence` (its id, the advisory's id, then the five lists).
core::json record(const Outcome& outcome, core::json event_groups, const core::json& evidence);

// The all-clear advisory without its status: no changes, the accepted ones
// counted and named, no evidence.
core::json all_clear(const Outcome& outcome);

}  // namespace veltran::advisory
