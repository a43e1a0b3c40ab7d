// Whether a JSON value counts as present and not empty, the test the records'
// rules apply to an optional value ("a trigger that is absent, null or
// empty"): one rule for every component. Stateless; any thread may call it.
#pragma once

#include "core/json.h"

namespace core {

// null, false, 0, 0.0, "", [] and {} are false; everything else is true (NaN
// and the text "false" too).
bool truthy(const json& value);

}  // namespace core
