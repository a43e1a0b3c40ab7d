/*
 * Holds the store's schema twice: as the SQL script that creates its four tables and their
 * indexes, and as a table giving every column a StoredKind, which both reads and writes consult.
 * holds() tells whether a value read fits its column. writable() widens that for writes to what
 * SQLite will itself refuse or store as the right kind. refusal() words the message when either
 * says no. Names are matched without regard to case, as SQLite matches them.
 */
#include "schema.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>

#include "core/record.h"

namespace ormatel {

// Each table must keep its line "CREATE TABLE IF NOT EXISTS name (" and end at the first ");"
// after it, as temp_table_statement cuts bodies out by those markers. kStoredColumns lists the
// columns in the same order.
const char kSchemaScript[] = R"sql(
CREATE TABLE IF NOT EXISTS patterns (
    pattern_id TEXT PRIMARY KEY,
    fingerprint TEXT NOT NULL,
    scope TEXT NOT NULL,
    discovery_method TEXT NOT NULL,
    pattern_type TEXT NOT NULL,
    sources JSON NOT NULL,
    metrics JSON NOT NULL,
    description_statistical TEXT,
    description_semantic TEXT,
    correlation_strength REAL,
    occurrence_count INTEGER DEFAULT 1,
    repo_count INTEGER DEFAULT 0,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    confidence_tier TEXT NOT NULL,
    confidence_status TEXT NOT NULL,
    expired INTEGER DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS knowledge (
    knowledge_id TEXT PRIMARY KEY,
    derived_from TEXT REFERENCES patterns(pattern_id),
    fingerprint TEXT NOT NULL,
    scope TEXT NOT NULL,
    pattern_type TEXT NOT NULL,
    sources JSON NOT NULL,
    metrics JSON NOT NULL,
    description_statistical TEXT NOT NULL,
    description_semantic TEXT,
    support_count INTEGER NOT NULL,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    approval_method TEXT NOT NULL,
    approval_timestamp TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS pattern_signals (
    pattern_id TEXT REFERENCES patterns(pattern_id),
    signal_ref TEXT NOT NULL,
    observed_at TEXT NOT NULL,
    PRIMARY KEY (pattern_id, signal_ref)
);

CREATE TABLE IF NOT EXISTS pattern_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pattern_id TEXT NOT NULL,
    action TEXT NOT NULL,
    details JSON,
    timestamp TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_patterns_fingerprint ON patterns(fingerprint);
CREATE INDEX IF NOT EXISTS idx_patterns_scope ON patterns(scope);
CREATE INDEX IF NOT EXISTS idx_patterns_expired ON patterns(expired);
CREATE INDEX IF NOT EXISTS idx_knowledge_fingerprint ON knowledge(fingerprint);
CREATE INDEX IF NOT EXISTS idx_knowledge_scope ON knowledge(scope);
CREATE INDEX IF NOT EXISTS idx_pattern_history_pattern ON pattern_history(pattern_id);
)sql";

// Adds repo_count to a patterns table that lacks it; a table made by the script above already has
// it.
const char kRepoCountMigration[] = "ALTER TABLE patterns ADD COLUMN repo_count INTEGER DEFAULT 0";

const char* const kStoreTables[4] = {"patterns", "knowledge", "pattern_signals", "pattern_history"};

// For "pattern_signals" this gives CREATE TEMP TABLE pattern_signals ( followed by its three
// columns and key, up to the closing parenthesis, with the ; left out. A name not in the script
// gives an empty text.
std::string temp_table_statement(std::string_view table) {
  const std::string_view script = kSchemaScript;
  const std::string head = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (";
  const std::size_t start = script.find(head);
  const std::size_t end = script.find(");", start);
  if (start == std::string_view::npos || end == std::string_view::npos) return {};
  return "CREATE TEMP TABLE " + std::string(table) + " (" +
         std::string(script.substr(start + head.size(), end + 1 - start - head.size()));
}

namespace {

// Every column of the schema script above, in its order.
constexpr StoredColumn kStoredColumns[] = {
    {"patterns", "pattern_id", StoredKind::kId, false},
    {"patterns", "fingerprint", StoredKind::kText, true},
    {"patterns", "scope", StoredKind::kText, true},
    {"patterns", "discovery_method", StoredKind::kText, true},
    {"patterns", "pattern_type", StoredKind::kText, true},
    {"patterns", "sources", StoredKind::kTextList, true},
    {"patterns", "metrics", StoredKind::kTextList, true},
    {"patterns", "description_statistical", StoredKind::kTextOrNull, false},
    {"patterns", "description_semantic", StoredKind::kTextOrNull, false},
    {"patterns", "correlation_strength", StoredKind::kNumberOrNull, false},
    {"patterns", "occurrence_count", StoredKind::kIntegerOrNull, false},
    {"patterns", "repo_count", StoredKind::kIntegerOrNull, false},
    {"patterns", "first_seen", StoredKind::kText, true},
    {"patterns", "last_seen", StoredKind::kText, true},
    {"patterns", "confidence_tier", StoredKind::kText, true},
    {"patterns", "confidence_status", StoredKind::kText, true},
    {"patterns", "expired", StoredKind::kIntegerOrNull, false},
    {"patterns", "created_at", StoredKind::kText, true},
    {"patterns", "updated_at", StoredKind::kText, true},

    {"knowledge", "knowledge_id", StoredKind::kId, false},
    {"knowledge", "derived_from", StoredKind::kTextOrNull, false},
    {"knowledge", "fingerprint", StoredKind::kText, true},
    {"knowledge", "scope", StoredKind::kText, true},
    {"knowledge", "pattern_type", StoredKind::kText, true},
    {"knowledge", "sources", StoredKind::kTextList, true},
    {"knowledge", "metrics", StoredKind::kTextList, true},
    {"knowledge", "description_statistical", StoredKind::kText, true},
    {"knowledge", "description_semantic", StoredKind::kTextOrNull, false},
    {"knowledge", "support_count", StoredKind::kInteger, true},
    {"knowledge", "first_seen", StoredKind::kText, true},
    {"knowledge", "last_seen", StoredKind::kText, true},
    {"knowledge", "approval_method", StoredKind::kText, true},
    {"knowledge", "approval_timestamp", StoredKind::kText, true},
    {"knowledge", "created_at", StoredKind::kText, true},

    {"pattern_signals", "pattern_id", StoredKind::kId, false},
    {"pattern_signals", "signal_ref", StoredKind::kText, true},
    {"pattern_signals", "observed_at", StoredKind::kText, true},

    {"pattern_history", "id", StoredKind::kInteger, false},
    {"pattern_history", "pattern_id", StoredKind::kId, true},
    {"pattern_history", "action", StoredKind::kText, true},
    {"pattern_history", "details", StoredKind::kMapOrNull, false},
    {"pattern_history", "timestamp", StoredKind::kText, true},
};

}  // namespace

// Compares as SQLite compares names, ASCII letters without regard to case, so "Patterns" and
// "patterns" are the same name.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(a.size())) == 0;
}

// The kinds stored as JSON text, parsed on read and turned into text on write.
bool is_json(StoredKind kind) { return kind == StoredKind::kTextList || kind == StoredKind::kMapOrNull; }

std::span<const StoredColumn> stored_columns() { return kStoredColumns; }

// Scans all 42 entries, where a table and a column name pick at most one. The pointer is into a
// static array and stays valid.
const StoredColumn* stored_column(std::string_view table, std::string_view column) {
  for (const StoredColumn& c : kStoredColumns) {
    if (same_name(c.table, table) && same_name(c.column, column)) return &c;
  }
  return nullptr;
}

// A column the schema does not list is kAny, which holds every value.
StoredKind stored_kind(std::string_view table, std::string_view column) {
  const StoredColumn* c = stored_column(table, column);
  return c == nullptr ? StoredKind::kAny : c->kind;
}

namespace {

// The first element of the list `value` that is no text strict JSON readers
// take, or nullptr.
const core::json* not_a_text(const core::json& value) {
  // An empty list has no such element, so it passes.
  for (const core::json& item : value) {
    if (!item.is_string() || !core::strict_text(item.get_ref<const std::string&>())) return &item;
  }
  return nullptr;
}

bool integer_kind(StoredKind kind) { return kind == StoredKind::kInteger || kind == StoredKind::kIntegerOrNull; }

// SQLite turns a floating-point value bound to an INTEGER column into an
// integer when the round trip through a 64-bit integer keeps it and the
// integer is neither the smallest nor the largest of the range.
bool stored_as_integer(double d) {
  // 3.0 is stored as 3 and 2.5 is not. 2^63, the double 9223372036854775808.0, is past the range,
  // and -2^63, the smallest value, is left out too.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  return std::isfinite(d) && std::trunc(d) == d && d > -kTwoTo63 && d < kTwoTo63;
}

}  // namespace

// Whether a value as read fits a column's kind; a read refuses the row where it does not.
bool holds(StoredKind kind, const core::json& value) {
  switch (kind) {
    case StoredKind::kAny:
      return true;
    case StoredKind::kText:
    case StoredKind::kId:
      return value.is_string();
    case StoredKind::kTextOrNull:
      return value.is_string() || value.is_null();
    case StoredKind::kInteger:
      // An unsigned value counts only up to INT64_MAX: 9223372036854775807 passes and
      // 9223372036854775808 is refused.
      return value.is_number_integer() &&
             (!value.is_number_unsigned() || value.get<std::uint64_t>() <= std::uint64_t{INT64_MAX});
    case StoredKind::kIntegerOrNull:
      return value.is_null() || holds(StoredKind::kInteger, value);
    case StoredKind::kNumberOrNull:
      return value.is_number() || value.is_null();
    case StoredKind::kTextList:
      return value.is_array() && not_a_text(value) == nullptr;
    case StoredKind::kMapOrNull:
      return value.is_object() || value.is_null();
  }
  // Reached only by a value outside the enumeration.
  return true;
}

// Whether a write may hand the value to the column: whatever holds() takes, plus nulls and whole
// floating-point values as below. Columns the schema does not list take anything.
bool writable(std::string_view table, std::string_view column, const core::json& value) {
  const StoredColumn* c = stored_column(table, column);
  if (c == nullptr) return true;
  const StoredKind kind = c->kind;
  if (holds(kind, value)) return true;
  // A null passes only to a NOT NULL column not stored as JSON, where SQLite's constraint refuses
  // the write itself. A null fingerprint passes here, while a null pattern_id is refused here.
  if (value.is_null()) return c->not_null && !is_json(kind);
  // A whole floating-point value may go to an integer column, which SQLite stores as an integer
  // the read then holds. 3.0 into occurrence_count passes and 3.5 does not.
  return integer_kind(kind) && value.is_number_float() && stored_as_integer(value.get<double>());
}

// Words why a value is refused, in core::wrong_kind's form, where `name` names the key or column.
std::string refusal(StoredKind kind, std::string_view name, const core::json& value) {
  // For a list, the message names its first bad element instead: a value that is not a text, or a
  // text strict_text refuses.
  if (kind == StoredKind::kTextList && value.is_array()) {
    if (const core::json* item = not_a_text(value)) {
      if (!item->is_string()) return std::string(name) + " holds " + item->type_name() + ", not a text";
      return core::strict_text_refusal(name, item->get_ref<const std::string&>());
    }
  }
  const char* wanted = "";
  switch (kind) {
    case StoredKind::kText:
    case StoredKind::kId: wanted = "a text"; break;
    case StoredKind::kTextOrNull: wanted = "a text or null"; break;
    case StoredKind::kInteger: wanted = "an integer"; break;
    case StoredKind::kIntegerOrNull: wanted = "an integer or null"; break;
    case StoredKind::kNumberOrNull: wanted = "a number or null"; break;
    case StoredKind::kTextList: wanted = "a list"; break;
    case StoredKind::kMapOrNull: wanted = "a map or null"; break;
    case StoredKind::kAny: break;
  }
  // "number" alone would not tell 2.5 from an integer.
  const char* found = value.is_number_float()      ? "a floating-point number"
                      : value.is_number_unsigned() ? "an integer beyond the 64-bit range"
                      : value.is_binary()          ? "a BLOB"
                                                   : value.type_name();
  // For 2.5 given to occurrence_count, the message wants an integer or null and finds a
  // floating-point number.
  return core::wrong_kind(name, wanted, found).what();
}

}  // namespace ormatel
