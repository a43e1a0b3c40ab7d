/*
 * Copies every key and its record into one JSON object.
 */
#include "veltran/keyed_records.h"

namespace veltran {

core::json to_json(const KeyedRecords& records) {
  core::json out = core::json::object();
  for (const auto& [key, value] : records) out[key] = value;
  return out;
}

}  // namespace veltran
