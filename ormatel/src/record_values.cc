#include "record_values.h"

#include "core/record.h"

namespace ormatel::detail {

void check_text_or_null(const core::json& value, const char* key, const char* op) {
  if (!value.is_string() && !value.is_null()) throw core::wrong_kind(core::key_name(op, key), "text or null", value);
}

void check_number_or_null(const core::json& value, const char* key, const char* op) {
  if (!value.is_number() && !value.is_null()) {
    throw core::wrong_kind(core::key_name(op, key), "a number or null", value);
  }
}

void check_signal_refs(const core::json& value, const char* op) {
  core::as_list(value, core::name_of_key(op, "signal_refs"));
  for (const auto& ref : value) {
    if (!ref.is_string() && !ref.is_null())
      throw core::wrong_kind(std::string(op) + ": every element of 'signal_refs'", "text or null", ref);
  }
}

core::json column_value(const core::json& record, const char* key, Kind kind, const core::json* fallback,
                        const char* op, const char* what) {
  if (fallback != nullptr && core::lookup(record, key) == nullptr) return *fallback;
  const core::json& value = core::required(record, key, what);
  switch (kind) {
    case Kind::Text:
      check_text_or_null(value, key, op);
      return value;
    case Kind::Number:
      check_number_or_null(value, key, op);
      return value;
    case Kind::Json:
      return core::to_store(value);
  }
  return value;
}

std::string given_id(const core::json& record, const char* key, const char* op) {
  const core::json* id = core::lookup(record, key);
  if (id == nullptr || id->is_null()) return "";
  check_text_or_null(*id, key, op);
  return id->get<std::string>();
}

}  // namespace ormatel::detail
