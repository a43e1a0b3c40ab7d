// What each column of the knowledge base's four tables may hold: the one
// table of it, which every read of a row takes and every write gives, so that
// the store never writes a row it would refuse to read and every reader of a
// row (phase 4 before it commits, phase 5's lists) takes the same rows. A JSON
// column is kept as the text of its value; what that value may be is said
// here too. A file edited by hand or written by another program may hold
// anything in any column: a read refuses what this table does not take,
// naming the file, the table, the row and the column. Constants; any thread.
#pragma once

#include <span>
#include <string_view>

namespace ormatel {

enum class StoredKind : unsigned char {
  kAny,            // not a column of the schema: taken as it is
  kText,           // TEXT NOT NULL
  // TEXT holding the id of a pattern or a Knowledge Artifact (a key, or the
  // pattern a link or a history entry is about): a text, never a BLOB.
  // SQLite matches a BLOB with no text, so a row that names its pattern by
  // one is found by no look-up, key or reference of the store. (A BLOB
  // elsewhere reads as the text of its bytes.)
  kId,
  kTextOrNull,     // TEXT
  kInteger,        // INTEGER NOT NULL, and the history entry's number
  kIntegerOrNull,  // INTEGER
  kNumberOrNull,   // REAL: floating-point, or an integer where SQLite keeps one
  // JSON: the text of a list of texts (sources, metrics), each one strict
  // JSON readers take (core::strict_text): a lone surrogate escape
  // ("\ud800"), which the JSON reader keeps, is refused, as strict readers
  // refuse it in the outputs such a list is copied to. The signal texts they
  // come from are refused alike where a signal file is read (workdir's
  // SIGNAL_RULES).
  kTextList,
  // JSON: the text of a map, or null (history details). Its texts are
  // taken as a record's: the details of an increment list its event
  // references as the events give them, a lone surrogate escape included.
  kMapOrNull,
};

// Whether a column of `kind` keeps the JSON text of its value, which every
// read decodes.
bool is_json(StoredKind kind);

struct StoredColumn {
  std::string_view table;
  std::string_view column;
  StoredKind kind;
  bool not_null;  // the column's NOT NULL constraint
};

// Every column of the schema, table by table, each in the schema script's
// order.
std::span<const StoredColumn> stored_columns();

// The column of the schema that `table` and `column` name as SQLite matches
// names (ASCII letters in either case, as in a table renamed PATTERNS), with
// its names as the schema writes them; nullptr for one the schema lacks.
const StoredColumn* stored_column(std::string_view table, std::string_view column);

}  // namespace ormatel
