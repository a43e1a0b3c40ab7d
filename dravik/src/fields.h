// Checked access to the keys of a signal record. `where` names the record in
// error messages ("signal", "signal.baseline") so a bad signal file can be
// found and mended.
#pragma once

#include <string>

#include "core/errors.h"
#include "core/json.h"

namespace dravik {

inline void require_map(const core::json& value, const std::string& where) {
  if (!value.is_object()) {
    throw core::TypeError(where + " must be a map, not " + value.type_name());
  }
}

// The value under `key`; core::KeyError when it is missing.
inline const core::json& field(const core::json& record, const char* key, const std::string& where) {
  require_map(record, where);
  auto it = record.find(key);
  if (it == record.end()) throw core::KeyError(key, where);
  return *it;
}

}  // namespace dravik
