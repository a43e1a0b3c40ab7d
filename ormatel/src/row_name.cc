#include "ormatel/row_name.h"

#include <cstdint>

#include "core/printable.h"

namespace ormatel {

namespace {

const char* key_column(std::string_view table) {
  if (table == "knowledge") return "knowledge_id";
  if (table == "pattern_history") return "id";
  return "pattern_id";  // patterns, pattern_signals
}

// A value as a row is named by it: a text quoted, a BLOB as SQL writes one
// (X'70ff'), anything else as JSON.
void append_value(std::string& out, const core::json& value) {
  if (value.is_binary()) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "X'";
    for (const std::uint8_t byte : value.get_binary()) {
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
    out += '\'';
  } else if (value.is_string()) {
    out += '\'';
    out += core::printable(value.get_ref<const std::string&>());
    out += '\'';
  } else {
    out += core::printable(core::to_store(value));
  }
}

}  // namespace

std::string row_key(std::string_view table, const core::json& record) {
  const char* column = key_column(table);
  std::string key;
  auto id = record.is_object() ? record.find(column) : record.end();
  if (!record.is_object() || id == record.end()) {
    key = "no ";
    key += column;
    return key;
  }
  key = column;
  key += ' ';
  append_value(key, *id);
  if (!id->is_string()) {
    // Such a key does not tell one row from another; its fingerprint may.
    auto fingerprint = record.find("fingerprint");
    if (fingerprint != record.end() && fingerprint->is_string()) {
      key += " (fingerprint ";
      append_value(key, *fingerprint);
      key += ')';
    }
  }
  return key;
}

std::string row_name(const std::filesystem::path& db_path, std::string_view table, const core::json& record) {
  std::string name = db_path.string();
  name += ": table ";
  name += table;
  name += ", ";
  name += row_key(table, record);
  return name;
}

}  // namespace ormatel
