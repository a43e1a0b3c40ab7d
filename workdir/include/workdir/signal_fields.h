// Checked reads of the keys of a Phase 2 signal that the fingerprint rule and
// discovery read, with the errors that name the signal by its place in the
// list (`index`). Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace workdir {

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

}  // namespace workdir
