/*
 * Turns a JSON number given for a count of days into a 64-bit integer, which the JSON overload of
 * get_decayed_patterns hands to its integer overload. Integers pass as they are, floating-point
 * values are cut toward zero, and a value out of range or not a number is refused with the
 * argument's name in the message.
 */
#include "ormatel/ormatel_base.h"

#include <cmath>

#include "core/errors.h"
#include "core/record.h"

namespace ormatel {

std::int64_t whole_number(const core::json& value, const char* name) {
  auto refuse = [&](const std::string& why) {
    throw core::TypeError(std::string("'") + name + "' " + why);
  };
  switch (value.type()) {
    case core::json::value_t::number_integer:
      return value.get<std::int64_t>();
    case core::json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) refuse("is too large: " + std::to_string(u));
      return static_cast<std::int64_t>(u);
    }
    case core::json::value_t::number_float: {
      // Cut toward zero first, so 2.9 gives 2 and -2.9 gives -2.
      double d = std::trunc(value.get<double>());
      // -2^63 is exact in a double; 2^63 is the first value past the range.
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        refuse("must be a finite number within the 64-bit range, not " + core::to_store(value));
      return static_cast<std::int64_t>(d);
    }
    default:
      throw core::wrong_kind(std::string("'") + name + "'", "a number", value);
  }
  return 0;  // not reached
}

Records OrmatelBase::get_decayed_patterns(const core::json& decay_window_days) {
  return get_decayed_patterns(whole_number(decay_window_days, "decay_window_days"));
}

}  // namespace ormatel
