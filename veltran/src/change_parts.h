// A change entry in two steps: the parts of one significant signal looked
// up in the order the entry reads them, then the entry built from them by
// copying. A run prepares every
// significant signal but builds only the changes it keeps. The parts view
// the signal, the explanations and the events, which must outlive them.
#pragma once

#include <string>

#include "core/json.h"
#include "veltran/keyed_records.h"

namespace veltran {

struct ChangeParts {
  const std::string* family = nullptr;
  const std::string* metric = nullptr;
  const core::json* mean = nullptr;    // the baseline's numbers, not yet rounded
  const core::json* stddev = nullptr;
  const core::json* median = nullptr;  // the mean when the baseline has none
  const core::json* mad = nullptr;     // null when the baseline has none
  const core::json* observed = nullptr;
  core::json deviation_stddev;         // the measure rounded to 2 decimals
  const core::json* unit = nullptr;
  const core::json* description = nullptr;
  const core::json* event_ref = nullptr;
  const core::json* trigger_commit = nullptr;
  const core::json* commit_message = nullptr;
  const core::json* trigger_files = nullptr;
  core::json observed_at;
};

// The parts of `signal`, a significant signal that the signal rules passed,
// whose event (in `all_events`) the table of event keys passed: the rules
// hold every key read here with its kinds, and nothing here checks one.
ChangeParts prepare_change(const core::json& signal, const KeyedRecords& explanations,
                           const KeyedRecords& all_events);

// The twelve-key change entry.
core::json build_change(const ChangeParts& parts);

}  // namespace veltran
