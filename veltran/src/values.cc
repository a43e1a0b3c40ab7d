/*
 * Small independent JSON and text helpers: rounding of numbers, printable path text,
 * collision-free keys for (family, metric) pairs, and a reader that takes a text or falls back.
 */
#include "values.h"

#include "core/errors.h"
#include "core/numfmt.h"
#include "core/record.h"
#include "core/utf8.h"

namespace veltran::values {

core::json round_number(const core::json& value, int ndigits, const std::string& what) {
  // An integer is returned as it is and never becomes a float, so 3 still prints as 3.
  if (value.is_number_integer()) return value;
  if (!value.is_number_float()) throw core::wrong_kind(what, "a number", value);
  return core::round_to(value.get<double>(), ndigits);
}

std::string path_text(const std::filesystem::path& path) { return core::utf8_or_replacement(path.string()); }

std::string pair_key(std::string_view family, std::string_view metric) {
  // The length prefix keeps the keys apart: ("ab", "c") gives "2:abc", while ("a", "bc") gives
  // "1:abc".
  std::string key = std::to_string(family.size());
  key += ':';
  key += family;
  key += metric;
  return key;
}

std::string_view text_or(const core::json& value, std::string_view other) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  // Null reads as empty text and is kept apart from the `other` fallback.
  if (value.is_null()) return {};
  return other;
}

}  // namespace veltran::values
