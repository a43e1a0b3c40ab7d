/*
 * Number holds an int64, a uint64 or a double, tagged by kind, and converts to and from json and
 * text. from_json uses UInt only for values above INT64_MAX and maps booleans to 0 or 1.
 * Comparisons are exact across kinds: integers are widened to __int128, and doubles are compared
 * through their floor, so large integers are never rounded to double. Any NaN is unordered, so
 * num_less and num_equal are both false for it.
 */
#include "core/number.h"

#include <charconv>
#include <cmath>

#include "core/errors.h"
#include "core/record.h"

namespace core {

Number Number::from_json(const json& v, const char* what) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return of_int(v.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // Unsigned values that fit in int64 become Int, e.g. 5 stays Int, while 2^63 becomes UInt.
      return u <= static_cast<std::uint64_t>(INT64_MAX) ? of_int(static_cast<std::int64_t>(u)) : of_uint(u);
    }
    case json::value_t::number_float:
      return of_float(v.get<double>());
    case json::value_t::boolean:
      return of_int(v.get<bool>() ? 1 : 0);
    default:
      throw wrong_kind(what, "a number", v);
  }
}

double Number::as_double() const {
  switch (kind) {
    case Kind::Int: return static_cast<double>(i);
    case Kind::UInt: return static_cast<double>(u);
    case Kind::Float: return d;
  }
  return d;
}

json Number::to_json() const {
  switch (kind) {
    case Kind::Int: return json(i);
    case Kind::UInt: return json(u);
    case Kind::Float: return json(d);
  }
  return json(d);
}

char* put_number_text(char* to, const Number& n) {
  switch (n.kind) {
    case Number::Kind::Int: return std::to_chars(to, to + kNumberTextRoom, n.i).ptr;
    case Number::Kind::UInt: return std::to_chars(to, to + kNumberTextRoom, n.u).ptr;
    case Number::Kind::Float: return put_number_text(to, n.d);
  }
  return to;
}

void append_number_text(std::string& out, const Number& n) {
  char text[kNumberTextRoom];
  out.append(text, put_number_text(text, n));
}

namespace {

// Compares an exact integer (as __int128) with a double exactly. Returns -1, 0,
// 1, or 2 when the double is NaN.
int cmp_int_double(__int128 a, double b) {
  // Infinities order beyond every integer, and NaN reports 2 (unordered).
  if (std::isnan(b)) return 2;
  if (b == INFINITY) return -1;
  if (b == -INFINITY) return 1;
  // |a| < 2^64 and every double beyond 2^64 is integral; compare via floor(b).
  double fb = std::floor(b);
  // The bound is 2^64, and a always lies strictly inside ±2^64. Checking the bound first also
  // keeps the __int128 cast below within range.
  if (fb >= 1.8446744073709552e19) return -1;
  if (fb < -1.8446744073709552e19) return 1;
  __int128 ib = static_cast<__int128>(fb);
  if (a < ib) return -1;
  if (a > ib) return 1;
  // For a = 3 and b = 3.5, floor(b) is 3, which equals a, but fb != b, so a < b and the result is
  // -1.
  return fb == b ? 0 : -1;  // a == floor(b) < b when b has a fraction
}

__int128 wide(const Number& n) {
  return n.kind == Number::Kind::UInt ? static_cast<__int128>(n.u) : static_cast<__int128>(n.i);
}

// -1, 0, 1; 2 when unordered.
int compare(const Number& a, const Number& b) {
  // Two integer kinds compare as __int128, so an int64 such as -1 and a uint64 such as 2^63
  // compare without wrapping.
  if (a.is_int() && b.is_int()) {
    __int128 x = wide(a), y = wide(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_int()) return cmp_int_double(wide(a), b.d);
  if (b.is_int()) {
    int c = cmp_int_double(wide(b), a.d);
    // The arguments were swapped, so the sign is flipped; the unordered value 2 is kept as it is.
    return c == 2 ? 2 : -c;
  }
  if (a.d < b.d) return -1;
  if (a.d > b.d) return 1;
  if (a.d == b.d) return 0;
  // Reached only when one of the doubles is NaN.
  return 2;
}

}  // namespace

bool num_less(const Number& a, const Number& b) { return compare(a, b) == -1; }
bool num_equal(const Number& a, const Number& b) { return compare(a, b) == 0; }

}  // namespace core
