// A JSON number with its kind kept: integer (signed or unsigned 64-bit) or
// floating-point. Booleans convert as the integers 1 and 0, as they do in the
// metric arithmetic.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace core {

struct Number {
  enum class Kind : std::uint8_t { Int, UInt, Float };
  Kind kind = Kind::Int;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  };

  Number() : i(0) {}
  static Number of_int(std::int64_t v) { Number n; n.kind = Kind::Int; n.i = v; return n; }
  static Number of_uint(std::uint64_t v) { Number n; n.kind = Kind::UInt; n.u = v; return n; }
  static Number of_float(double v) { Number n; n.kind = Kind::Float; n.d = v; return n; }

  // Throws TypeError naming `what` when the value is not a number or boolean.
  static Number from_json(const json& value, const char* what = "value");

  bool is_int() const { return kind != Kind::Float; }
  double as_double() const;
  json to_json() const;
};

// Appends the number text of `n`: an integer's digits, a floating-point
// number as append_number_text(double) writes it.
void append_number_text(std::string& out, const Number& n);
// Writes it at `to`, which has room for kNumberTextRoom bytes; returns the end.
char* put_number_text(char* to, const Number& n);

// Exact numeric comparison across kinds (an int64 beyond 2^53 against a double
// compares exactly). NaN compares unordered: less() is false both ways.
bool num_less(const Number& a, const Number& b);
bool num_equal(const Number& a, const Number& b);

}  // namespace core
