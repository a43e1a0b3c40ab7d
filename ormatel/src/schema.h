// The schema script of the knowledge base, the one column added to older
// databases, and what each column may hold when a row is read back.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "ormatel/stored_columns.h"

namespace ormatel {

// Four tables (patterns, knowledge, pattern_signals, pattern_history) and six
// indexes, each created only when missing; existing tables are left as they are.
extern const char kSchemaScript[];

// Older knowledge bases have no patterns.repo_count; it is appended last.
extern const char kRepoCountMigration[];

// The four tables, in the schema script's order.
extern const char* const kStoreTables[4];

// Whether two names of a table, column or index are one to SQLite, which
// folds the case of ASCII letters alone.
bool same_name(std::string_view a, std::string_view b);

// The schema script's statement that makes `table` (one of kStoreTables), as
// a TEMP table: made on a read-only connection in place of a table the file
// lacks, it reads as that table would once made, with no row.
std::string temp_table_statement(std::string_view table);

// The kind of a column of the schema (stored_column); kAny for any other,
// such as a value a statement computes.
StoredKind stored_kind(std::string_view table, std::string_view column);

// Whether `kind` holds `value` as a read gives it (a JSON column decoded, a
// BLOB in an id column as a binary value).
bool holds(StoredKind kind, const core::json& value);

// Whether a write may hand `value` to column `column` of `table`: whether a
// read takes what SQLite then stores, so that the store never writes a row it
// would refuse to read. That is what holds() takes for the column's kind, and
// besides
//  - a floating-point number with no fraction in an integer column, which
//    SQLite stores as that integer (1.0 reads back as 1), except where it
//    keeps it floating-point: beyond the 64-bit range, and at -2^63;
//  - null in a column with a NOT NULL constraint, which refuses it as the
//    statement runs, before anything commits. A column without one (the ids,
//    whose PRIMARY KEY lets SQLite store null) would keep the null, and a
//    JSON column would keep the text null, which a read then refuses.
// A value for a JSON column is the one before it is turned into its text; a
// column the schema does not have takes anything.
bool writable(std::string_view table, std::string_view column, const core::json& value);

// "<name> must be <what kind holds>, not <what value is>" (or "<name> holds
// <element>, not a text" for a list with an element that is no text, and
// "<name> holds '<text>', a text that is not valid UTF-8 at offset <n>" for
// one with such a text), for a value that `kind` does not hold.
std::string refusal(StoredKind kind, std::string_view name, const core::json& value);

}  // namespace ormatel
