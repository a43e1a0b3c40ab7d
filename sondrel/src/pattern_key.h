// The pattern key: a pattern's (or artifact's, or candidate's) sources and
// metrics, each sorted, by which records with the same families and metrics
// meet whatever their fingerprints and stored order; and the other reads of
// a stored record that the run makes, whose errors name the record's file,
// table and row (ormatel::read_row).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace ormatel {
class SQLiteOrmatel;
}

namespace sondrel {

using PatternKey = std::pair<std::vector<core::json>, std::vector<core::json>>;

// Missing sources or metrics count as empty lists. Throws core::TypeError when
// either is present but not a list.
PatternKey pattern_key(const core::json& record);

// pattern_key of `row`, a record that `kb` read from `table`.
PatternKey stored_pattern_key(const ormatel::SQLiteOrmatel& kb, const char* table, const core::json& row);

// The pattern_id of `pattern`, a record that `kb` read from `patterns`:
// core::KeyError ("... in <what>") when it has none, core::TypeError when it
// is not a text.
const std::string& stored_pattern_id(const ormatel::SQLiteOrmatel& kb, const core::json& pattern, const char* what);

}  // namespace sondrel
