// Reading keys of records that arrive from files and the store, with the
// errors that name what is wrong.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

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

// The text under `key` of signal number `index` of a list: core::KeyError
// when it is missing, core::TypeError when it is not a text.
inline const std::string& signal_text(const core::json& signal, const char* key, std::size_t index) {
  auto it = signal.find(key);
  if (it == signal.end()) throw core::KeyError(key, "signal " + std::to_string(index));
  if (!it->is_string())
    throw core::TypeError("signal " + std::to_string(index) + ": '" + key + "' must be a text, not " +
                          it->type_name());
  return it->get_ref<const std::string&>();
}

// The deviation map of signal number `index` of a list, an empty map when it
// has none; core::TypeError when the signal or its deviation is not a map.
inline const core::json& signal_deviation(const core::json& signal, std::size_t index) {
  static const core::json kNoDeviation = core::json::object();
  if (!signal.is_object())
    throw core::TypeError("signal " + std::to_string(index) + " must be a map, not " + signal.type_name());
  auto it = signal.find("deviation");
  if (it == signal.end()) return kNoDeviation;
  if (!it->is_object())
    throw core::TypeError("signal " + std::to_string(index) + ": 'deviation' must be a map, not " +
                          it->type_name());
  return *it;
}

// The unit of a deviation map, "modified_zscore" when it has none;
// core::TypeError when it is not a text.
inline std::string_view deviation_unit(const core::json& deviation, std::size_t index) {
  auto it = deviation.find("unit");
  if (it == deviation.end()) return "modified_zscore";
  if (!it->is_string())
    throw core::TypeError("signal " + std::to_string(index) + ": unit must be a text, not " + it->type_name());
  return it->get_ref<const std::string&>();
}

// The text of `value`; core::TypeError naming `name` when it is not one.
inline const std::string& text_value(const core::json& value, const char* name) {
  if (!value.is_string()) throw core::TypeError(std::string(name) + " must be a text, not " + value.type_name());
  return value.get_ref<const std::string&>();
}

}  // namespace sondrel
