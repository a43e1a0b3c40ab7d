/*
 * Formats doubles as text through snprintf, in fixed-decimal, four-significant-digit and percent
 * forms, writing "nan", "inf" or "-inf" for non-finite values. round_to rounds by printing with a
 * fixed number of decimals and reading the text back.
 */
#include "core/numfmt.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace core {

namespace {

// glibc's printf converts the exact binary value and rounds ties to even.
std::string printf_double(const char* fmt, int prec, double v) {
  char small[64];
  // n is the full length the output needs; if it does not fit in 64 bytes (fixed form of 1e300 has
  // over 300 digits), the second call writes into a buffer of exactly that size.
  int n = std::snprintf(small, sizeof small, fmt, prec, v);
  if (n >= 0 && n < static_cast<int>(sizeof small)) return std::string(small, n);
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), fmt, prec, v);
  return std::string(big.data(), n);
}

const char* non_finite(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return nullptr;
}

}  // namespace

// Rounds the exact binary value, e.g. round_to(2.675, 2) gives 2.67, because the stored double
// lies just below 2.675.
double round_to(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  std::string s = printf_double("%.*f", ndigits, value);
  return std::strtod(s.c_str(), nullptr);  // "-0.000000" reads back as -0.0
}

std::string format_fixed(double value, int decimals) {
  if (const char* s = non_finite(value)) return s;
  return printf_double("%.*f", decimals, value);
}

std::string format_sig4(double value) {
  if (const char* s = non_finite(value)) return s;
  // %g switches to exponent form when needed, e.g. 123456 gives "1.235e+05", and drops trailing
  // zeros, e.g. 0.5 gives "0.5".
  return printf_double("%.*g", 4, value);
}

// For example, 0.125 with 1 decimal gives "12.5%".
std::string format_percent(double value, int decimals) { return format_fixed(value * 100.0, decimals) + "%"; }

}  // namespace core
