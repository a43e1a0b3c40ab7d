/*
 * Implements the write checks declared beside it on top of schema.h. check_column refuses what
 * writable() rejects, and column_value, given_id and check_signal_refs build on it to pick,
 * default, check and convert the values a write binds.
 */
#include "record_values.h"

#include "core/record.h"
#include "schema.h"

namespace ormatel::detail {

void check_column(const core::json& value, std::string_view table, const char* column, const char* op) {
  const StoredKind kind = stored_kind(table, column);
  if (!writable(table, column, value)) throw core::TypeError(refusal(kind, core::key_name(op, column), value));
}

void check_signal_refs(const core::json& value, const char* op) {
  core::as_list(value, core::name_of_key(op, "signal_refs"));
  const StoredKind kind = stored_kind("pattern_signals", "signal_ref");
  for (const auto& ref : value) {
    if (!ref.is_null() && !holds(kind, ref))
      throw core::TypeError(refusal(kind, std::string(op) + ": every element of 'signal_refs'", ref));
  }
}

core::json column_value(const core::json& record, std::string_view table, const char* key,
                        const core::json* fallback, const char* op, const char* what) {
  // The fallback is taken only for an absent key; a key present with null is checked against its
  // column like any other value.
  if (fallback != nullptr && core::lookup(record, key) == nullptr) return *fallback;
  const core::json& value = core::required(record, key, what);
  check_column(value, table, key, op);
  if (is_json(stored_kind(table, key))) return core::to_store(value);
  return value;
}

std::string given_id(const core::json& record, std::string_view table, const char* key, const char* op) {
  const core::json* id = core::lookup(record, key);
  // An empty text given as the id also gives "", the same as no id.
  if (id == nullptr || id->is_null()) return "";
  check_column(*id, table, key, op);
  return id->get<std::string>();
}

}  // namespace ormatel::detail
