// Change entries and advisories for the tests of the texts: only the keys the
// renderers read, with values that make the friendly wording easy to follow.
#pragma once

#include <string>

#include "core/json.h"

namespace veltran::testing_support {

// A change entry whose baseline centre is `centre` (its mean and median, no
// spread), so that relative_change compares `current` with it.
inline core::json change_entry(const std::string& family, const std::string& metric, core::json current,
                               core::json centre, double deviation) {
  return {{"family", family},
          {"metric", metric},
          {"normal", {{"mean", centre}, {"stddev", 1.0}, {"median", centre}, {"mad", 0}}},
          {"current", std::move(current)},
          {"deviation_stddev", deviation},
          {"event_ref", ""},
          {"trigger_commit", ""},
          {"commit_message", ""}};
}

}  // namespace veltran::testing_support
