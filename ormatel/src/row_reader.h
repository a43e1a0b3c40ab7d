// The rows of one query as records. Every read of a record from the store
// goes through here, so what a file edited by hand or by another program may
// hold in a row (a text that is not UTF-8, JSON that does not parse, a value
// of a kind its column does not hold) is refused in one place, named by the
// file, the table, the row by its key and the column. Used on the store's
// thread, for as long as its query.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "schema.h"

namespace ormatel {

namespace sqlite {
class Statement;
}

namespace detail {

class RowReader {
 public:
  // Looks at the query's columns once: each column of the schema
  // (stored_column) is keyed by its name there and read as its kind says,
  // a JSON column parsed where it holds text.
  explicit RowReader(sqlite::Statement& query);

  // The row the query stands on, one key per column in the row's order.
  // Throws core::EncodingError for a text that is not UTF-8,
  // core::ParseError for a JSON column that does not parse and
  // core::TypeError for a value its column does not hold (StoredKind: a
  // BLOB id among them), in that order, each for the first such column of
  // the row.
  core::json read() const;

 private:
  struct Column {
    std::string name;
    std::string table;
    StoredKind kind;
  };

  sqlite::Statement& query_;
  std::vector<Column> columns_;
};

}  // namespace detail
}  // namespace ormatel
