// Plain-language wording shared by the phases that speak to people: the
// change phrase, the per-metric insight, risk labels, pattern lines and the
// advisory status. Phases 3 and 5 must word the same facts the same way, so
// what both say lives here; each phase's own sentences (phase 3's templates,
// phase 5's texts) stay with the phase. The insights are keyed to the metric
// table (workdir/families.h).
//
// Free functions without state; any thread may call them. Arguments are JSON
// values because the callers hand over values read from records; a number
// argument that holds anything but a number (a text, a boolean, null where
// null is not allowed) is refused with core::TypeError naming the argument.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace tavren::friendly {

// "114% higher than usual", "3% lower than usual", "about the same as usual",
// or, against a centre that is null or 0, "up from a usual level of 0" /
// "down from a usual level of 0". `value` must be a number; `centre` a number
// or null.
std::string relative_change(const core::json& value, const core::json& centre);

// The one-sentence consequence of `metric` moving in `direction` ("up" or
// "down"), or nullopt when that movement has nothing worth saying. Arguments
// that are not texts match nothing.
std::optional<std::string> metric_insight(const core::json& metric, const core::json& direction);

// {"label": ..., "description": ...} for a signed deviation: "high" from an
// absolute value of 3.5, "medium" from 2.0, "low" from 1.0, else "minimal".
core::json risk_level(const core::json& deviation);

// One line naming a knowledge or pattern match: its description when it has
// one, else the families (or sources) it spans.
std::string friendly_pattern(const core::json& match);

// {"severity": "watch"} for approved knowledge, {"severity": "info"} for
// everything else.
core::json pattern_risk_assessment(const core::json& match);

// "attention" when the advisory lists at least one change, else "clear".
core::json advisory_status(const core::json& advisory);

}  // namespace tavren::friendly
