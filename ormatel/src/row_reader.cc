#include "row_reader.h"

#include <filesystem>
#include <string_view>

#include "core/errors.h"
#include "core/record.h"
#include "ormatel/row_name.h"
#include "sqlite_db.h"

namespace ormatel::detail {

namespace {

bool is_json_column(std::string_view name) { return name == "sources" || name == "metrics" || name == "details"; }

bool text_list(const core::json& value) {
  for (const core::json& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

bool holds(StoredKind kind, const core::json& value) {
  switch (kind) {
    case StoredKind::kAny:
      return true;
    case StoredKind::kText:
      return value.is_string();
    case StoredKind::kTextOrNull:
      return value.is_string() || value.is_null();
    case StoredKind::kInteger:
      return value.is_number_integer();
    case StoredKind::kIntegerOrNull:
      return value.is_number_integer() || value.is_null();
    case StoredKind::kNumberOrNull:
      return value.is_number() || value.is_null();
    case StoredKind::kTextListOrNull:
      return value.is_null() || (value.is_array() && text_list(value));
    case StoredKind::kMapOrNull:
      return value.is_object() || value.is_null();
  }
  return true;
}

// What is wrong with `value` in `column`, which does not hold it.
std::string refusal(StoredKind kind, const std::string& column, const core::json& value) {
  if (kind == StoredKind::kTextListOrNull && value.is_array()) {
    for (const core::json& item : value) {
      if (!item.is_string()) return column + " holds " + item.type_name() + ", not a text";
    }
  }
  const char* wanted = "";
  switch (kind) {
    case StoredKind::kText: wanted = "a text"; break;
    case StoredKind::kTextOrNull: wanted = "a text or null"; break;
    case StoredKind::kInteger: wanted = "an integer"; break;
    case StoredKind::kIntegerOrNull: wanted = "an integer or null"; break;
    case StoredKind::kNumberOrNull: wanted = "a number or null"; break;
    case StoredKind::kTextListOrNull: wanted = "a list"; break;
    case StoredKind::kMapOrNull: wanted = "a map or null"; break;
    case StoredKind::kAny: break;
  }
  // "number" alone would not tell 2.5 from an integer.
  return core::wrong_kind(column, wanted, value.is_number_float() ? "a floating-point number" : value.type_name())
      .what();
}

}  // namespace

RowReader::RowReader(sqlite::Statement& query, bool decode) : query_(query) {
  const int count = query.column_count();
  columns_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Column column{query.column_name(i), query.table_name(i), StoredKind::kAny, false};
    column.decoded = decode && is_json_column(column.name);
    // Undecoded, a JSON column holds its text.
    if (decode || !is_json_column(column.name)) column.kind = stored_kind(column.table, column.name);
    columns_.push_back(std::move(column));
  }
}

core::json RowReader::read() const {
  core::json record = core::json::object();
  int bad_column = -1;
  std::size_t bad_offset = 0;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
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
    if (!column.decoded) continue;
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
