#include "record_values.h"

#include "core/errors.h"

namespace ormatel::detail {

namespace {

[[noreturn]] void wrong_kind(const char* op, const char* key, const char* wanted, const core::json& value) {
  throw core::TypeError(std::string(op) + ": '" + key + "' must be " + wanted + ", not " + value.type_name());
}

}  // namespace

const core::json& required(const core::json& record, const char* key, const char* what) {
  auto it = record.find(key);
  if (it == record.end()) throw core::KeyError(key, what);
  return *it;
}

void check_text_or_null(const core::json& value, const char* key, const char* op) {
  if (!value.is_string() && !value.is_null()) wrong_kind(op, key, "text or null", value);
}

void check_number_or_null(const core::json& value, const char* key, const char* op) {
  if (!value.is_number() && !value.is_null()) wrong_kind(op, key, "a number or null", value);
}

void check_map(const core::json& value, const char* name, const char* op) {
  if (!value.is_object()) wrong_kind(op, name, "a map", value);
}

void check_signal_refs(const core::json& value, const char* op) {
  if (!value.is_array()) wrong_kind(op, "signal_refs", "a list", value);
  for (const auto& ref : value) {
    if (!ref.is_string() && !ref.is_null())
      throw core::TypeError(std::string(op) + ": every element of 'signal_refs' must be text or null, not " +
                            ref.type_name());
  }
}

core::json column_value(const core::json& record, const char* key, Kind kind, const core::json* fallback,
                        const char* op, const char* what) {
  auto it = record.find(key);
  if (it == record.end()) {
    if (fallback == nullptr) throw core::KeyError(key, what);
    return *fallback;
  }
  switch (kind) {
    case Kind::Text:
      check_text_or_null(*it, key, op);
      return *it;
    case Kind::Number:
      check_number_or_null(*it, key, op);
      return *it;
    case Kind::Json:
      return core::to_store(*it);
  }
  return *it;
}

std::string given_id(const core::json& record, const char* key, const char* op) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (!it->is_string()) wrong_kind(op, key, "text or null", *it);
  return it->get<std::string>();
}

}  // namespace ormatel::detail
