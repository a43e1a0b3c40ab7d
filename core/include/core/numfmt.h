// Number formatting shared by the sentences and texts. All roundings are of the
// exact binary value, ties to even; non-finite values print as "nan", "inf",
// "-inf" (never "-nan").
#pragma once

#include <string>

namespace core {

// Correctly rounded round-to-`ndigits`-decimals, the result as the nearest
// double; a negative value that rounds to zero stays -0.0. Non-finite values
// are returned unchanged.
double round_to(double value, int ndigits);

// printf "%.Nf".
std::string format_fixed(double value, int decimals);

// printf "%.4g" (general form with 4 significant digits).
std::string format_sig4(double value);

// value x 100 in "%.Nf" followed by "%".
std::string format_percent(double value, int decimals);

}  // namespace core
