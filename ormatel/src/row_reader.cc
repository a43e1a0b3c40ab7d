#include "row_reader.h"

#include <filesystem>
#include <optional>

#include "core/errors.h"
#include "core/record.h"
#include "ormatel/row_name.h"
#include "sqlite_db.h"

namespace ormatel::detail {

RowReader::RowReader(sqlite::Statement& query) : query_(query) {
  const int count = query.column_count();
  columns_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // SQLite takes PATTERNS or Sources for patterns and sources; the record
    // is keyed, and its row named, as the schema writes them.
    if (const StoredColumn* c = stored_column(query.table_name(i), query.column_name(i))) {
      columns_.push_back({std::string(c->column), std::string(c->table), c->kind});
    } else {
      columns_.push_back({query.column_name(i), query.table_name(i), StoredKind::kAny});
    }
  }
}

core::json RowReader::read() const {
  core::json record = core::json::object();
  int bad_column = -1;
  std::size_t bad_offset = 0;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // An id that is a BLOB is kept as one, for its column's kind to refuse
    // and the row's name to show as it is.
    if (columns_[i].kind == StoredKind::kId) {
      if (std::optional<core::json> blob = query_.blob(static_cast<int>(i))) {
        record[columns_[i].name] = std::move(*blob);
        continue;
      }
    }
    std::size_t bad = 0;
    record[columns_[i].name] = query_.column(static_cast<int>(i), &bad);
    if (bad != std::string::npos && bad_column < 0) {
      bad_column = static_cast<int>(i);
      bad_offset = bad;
    }
  }
  // The row is named by its key, which is read by now (and shown escaped
  // when it is the bad text itself).
  auto row = [&](const Column& column) { return row_name(query_.file(), column.table, record); };
  if (bad_column >= 0) {
    const Column& column = columns_[static_cast<std::size_t>(bad_column)];
    throw core::EncodingError(row(column) + ", column " + column.name + ": text is not valid UTF-8 at offset " +
                              std::to_string(bad_offset));
  }
  // A table's columns have names of their own, so the record holds one
  // entry per column, in the same order.
  core::json::object_t& values = record.get_ref<core::json::object_t&>();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& column = columns_[i];
    if (!is_json(column.kind)) continue;
    core::json& value = (values.begin() + static_cast<std::ptrdiff_t>(i))->second;
    if (!value.is_string()) continue;
    try {
      value = core::parse_json(value.get_ref<const std::string&>(), column.name);
    } catch (const core::ParseError&) {
      // Read again, only to name where the text lies in the error.
      core::parse_json(value.get_ref<const std::string&>(),
                       query_.column_place(static_cast<int>(i), row_key(column.table, record)));
      throw;
    }
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& column = columns_[i];
    const core::json& value = (values.begin() + static_cast<std::ptrdiff_t>(i))->second;
    if (!holds(column.kind, value)) throw core::TypeError(row(column) + ": " + refusal(column.kind, column.name, value));
  }
  return record;
}

}  // namespace ormatel::detail
