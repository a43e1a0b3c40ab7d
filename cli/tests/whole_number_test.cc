// Whole-number option values: decimal digits within the range, handed on as
// plain digits; anything else refused with the range named.

#include "whole_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(WholeNumberTest, DecimalDigitsWithinTheRangeAndNothingElse) {
  constexpr std::uint64_t kMost = UINT64_MAX;
  const struct {
    const char* value;
    std::uint64_t low, high;
    const char* handed_on;  // nullptr: refused
  } cases[] = {
      {"4", 1, 256, "4"},
      {"256", 1, 256, "256"},
      {"010", 0, 100, "10"},  // ten, not eight as an octal reading would have it
      {"08", 0, 100, "8"},
      {" 7", 0, 100, "7"},
      {"+7", 0, 100, "7"},
      {"-0", 0, 100, "0"},
      {"18446744073709551615", 0, kMost, "18446744073709551615"},
      {"0", 1, 256, nullptr},
      {"257", 1, 256, nullptr},
      {"-1", 0, kMost, nullptr},  // not wrapped to the largest value
      {"18446744073709551616", 0, kMost, nullptr},  // not clamped to it
      {"99999999999999999999999", 0, kMost, nullptr},
      {"2147483648", 0, 2147483647, nullptr},
      {"0x10", 0, 100, nullptr},
      {"1e3", 0, 10000, nullptr},
      {"1.0", 0, 100, nullptr},
      {"7 ", 0, 100, nullptr},
      {"four", 0, 100, nullptr},
      {"", 0, 100, nullptr},
      {" ", 0, 100, nullptr},
      {"-", 0, 100, nullptr},
      {"+-1", 0, 100, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string value = c.value;
    const std::string problem = tavren_cli::whole_number(c.low, c.high)(value);
    if (c.handed_on != nullptr) {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(value, c.handed_on);
    } else {
      EXPECT_EQ(problem, "'" + std::string(c.value) + "' is not a whole number from " + std::to_string(c.low) +
                             " to " + std::to_string(c.high));
    }
  }
}

}  // namespace
