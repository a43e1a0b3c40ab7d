// Exact statistics over mixed integer and floating-point values. Thread-safe.
#pragma once

#include <span>

#include "core/number.h"

namespace core {

// The exact rational mean rounded once to the nearest double; an integer when
// every value is an integer and the mean is whole. Throws core::Error on an
// empty list. Non-finite inputs follow IEEE rules (NaN in, NaN out).
Number exact_mean(std::span<const Number> values);

// The population standard deviation: the correctly rounded square root of the
// exact population variance. Throws core::Error on an empty list. NaN when any
// value is not finite.
double exact_pstdev(std::span<const Number> values);

// Both of the above over one pass of the values (the pair phase 2 needs for
// every baseline): the same results as the two calls.
struct MeanPstdev {
  Number mean;
  double pstdev = 0.0;
};
MeanPstdev exact_mean_pstdev(std::span<const Number> values);

}  // namespace core
