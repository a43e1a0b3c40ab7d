// Reading keys of records that arrive from files and the store, with the
// errors that name what is wrong.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "workdir/signal_fields.h"

namespace sondrel {

// record[key]; core::KeyError naming the key and `what` when it is missing.
inline const core::json& required(const core::json& record, const char* key, const char* what) {
  auto it = record.find(key);
  if (it == record.end()) throw core::KeyError(key, what);
  return *it;
}

// record[key], or `fallback` when the key is missing (a null value is kept).
inline const core::json& value_or(const core::json& record, const char* key, const core::json& fallback) {
  auto it = record.find(key);
  return it == record.end() ? fallback : *it;
}

// What discovery reads of a signal, as the fingerprint rule reads it.
using workdir::deviation_unit;
using workdir::signal_deviation;
using workdir::signal_text;

// The text of `value`; core::TypeError naming `name` when it is not one.
inline const std::string& text_value(const core::json& value, const char* name) {
  if (!value.is_string()) throw core::TypeError(std::string(name) + " must be a text, not " + value.type_name());
  return value.get_ref<const std::string&>();
}

}  // namespace sondrel
