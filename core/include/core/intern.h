// One process-wide copy of each short text that many records repeat (family
// names, metric names, units, statuses), so that records can view it.
#pragma once

#include <string_view>

namespace core {

// A copy of `text` that lives until the process ends; equal texts share one
// copy. Thread-safe.
std::string_view intern_text(std::string_view text);

}  // namespace core
