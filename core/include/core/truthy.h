#pragma once

#include "core/json.h"

namespace core {

// null, false, 0, 0.0, "", [] and {} are false; everything else is true (NaN
// and the text "false" too).
bool truthy(const json& value);

}  // namespace core
