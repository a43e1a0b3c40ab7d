// The pattern key: a pattern's (or artifact's, or candidate's) sources and
// metrics, each sorted, by which records with the same families and metrics
// meet whatever their fingerprints and stored order.
#pragma once

#include <utility>
#include <vector>

#include "core/json.h"

namespace sondrel {

using PatternKey = std::pair<std::vector<core::json>, std::vector<core::json>>;

// Missing sources or metrics count as empty lists. Throws core::TypeError when
// either is present but not a list.
PatternKey pattern_key(const core::json& record);

}  // namespace sondrel
