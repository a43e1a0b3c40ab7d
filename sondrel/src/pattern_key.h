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

// Of a record whose sources and metrics, where it has them, are lists: a
// candidate as discovery builds it, or a row as the store's reads give it
// (ormatel/stored_columns.h). Missing ones count as empty lists.
PatternKey pattern_key(const core::json& record);

// The pattern_id of `pattern`, a record that `kb` read from `patterns`:
// core::KeyError ("... in <what>") when it has none, core::TypeError when it
// is not a text.
const std::string& stored_pattern_id(const ormatel::SQLiteOrmatel& kb, const core::json& pattern, const char* what);

}  // namespace sondrel
