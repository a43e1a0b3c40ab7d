// The brief form of an event payload: the summaries and the lists that the
// phases read, without the details a source system may add (job steps, stack
// frames, per-file and per-package figures, assets, diff lists). Pure; any
// thread may call it.
#pragma once

#include <string_view>

#include "core/json.h"

namespace gen {

// Drops the details from `payload`, a payload of an event of `source_type` as
// the feeds build it. Every key that the phases read keeps its value; of a
// test report's cases it keeps every one that did not pass and the slowest
// that passed (the report lists those first).
void drop_details(std::string_view source_type, core::json& payload);

}  // namespace gen
