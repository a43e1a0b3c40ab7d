/*
 * Gives a JSON value its truth: null, zero numbers, and empty strings, lists and maps are false,
 * and anything else is true.
 */
#include "core/truthy.h"

namespace core {

bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      // NaN != 0.0, so NaN is true.
      return v.get<double>() != 0.0;
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !v.empty();
    // Any other kind of value counts as true.
    default:
      return true;
  }
}

}  // namespace core
