// How errors name a record that a store read from its file: the file, the
// table and the row, by the table's key column. A knowledge base may be edited
// by hand or by another program, and a value of the wrong kind is then found
// where a record is read, far from its row: these let that error say which
// row it is. Stateless; any thread may call these.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace ormatel {

// The row of `record`, a record read from `table`, by its key column
// (pattern_id, knowledge_id, or the id of a history entry): "pattern_id 'p1'",
// a key that is no text shown as JSON ("pattern_id null"), or as SQL writes
// a BLOB ("pattern_id X'7031'") where a read keeps one as a binary value,
// with the row's fingerprint after such a key when it has one as text; "no
// pattern_id" when the record lacks the column.
std::string row_key(std::string_view table, const core::json& record);

// "<db_path>: table <table>, <row_key>".
std::string row_name(const std::filesystem::path& db_path, std::string_view table, const core::json& record);

// What read() returns. An error it throws comes back with row_name before its
// message (core::with_context), for the reads of a record's values that the
// store does not check.
template <typename Read>
decltype(auto) read_row(const std::filesystem::path& db_path, std::string_view table, const core::json& record,
                        Read&& read) {
  try {
    return read();
  } catch (...) {
    std::rethrow_exception(core::with_context(std::current_exception(), row_name(db_path, table, record)));
  }
}

}  // namespace ormatel
