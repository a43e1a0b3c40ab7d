// The schema script of the knowledge base, the one column added to older
// databases, and what each column may hold when a row is read back.
#pragma once

#include <string_view>

namespace ormatel {

// Four tables (patterns, knowledge, pattern_signals, pattern_history) and six
// indexes, each created only when missing; existing tables are left as they are.
extern const char kSchemaScript[];

// Older knowledge bases have no patterns.repo_count; it is appended last.
extern const char kRepoCountMigration[];

// What a column of the four tables may hold when a row is read back, as the
// schema declares it: a file that another program wrote may hold anything
// in any column, and a value of another kind would otherwise be taken
// silently (a count that is a text reads as 0 to SQLite's arithmetic).
enum class StoredKind : unsigned char {
  kAny,              // not a column of the schema: taken as it is
  kText,             // TEXT NOT NULL, and the text keys
  kTextOrNull,       // TEXT
  kInteger,          // INTEGER NOT NULL, and the history entry's number
  kIntegerOrNull,    // INTEGER
  kNumberOrNull,     // REAL: floating-point, or an integer where SQLite keeps one
  kTextListOrNull,   // sources, metrics: a list of texts (null where the store was given null)
  kMapOrNull,        // history details
};

StoredKind stored_kind(std::string_view table, std::string_view column);

}  // namespace ormatel
