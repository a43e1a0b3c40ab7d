/*
 * Checks the exact statistics over Number values. The mean keeps the integer or float kind of its
 * inputs, and the population standard deviation is compared bit for bit. The combined call must
 * match the two separate ones. Number comparisons are exact across integer, unsigned and float
 * kinds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/errors.h"
#include "core/stats.h"

namespace core {
namespace {

// Parses a JSON array text and turns each element into a Number, so the kind written in the text
// (3 or 3.0) is kept.
std::vector<Number> nums(const char* text) {
  std::vector<Number> out;
  for (const auto& v : parse_json(text)) out.push_back(Number::from_json(v));
  return out;
}

TEST(ExactStats, MeanTable) {
  struct Case {
    const char* values;
    const char* mean;  // number text, kind included
  } cases[] = {
      {"[3, 4, 5]", "4"},
      {"[3, 4]", "3.5"},
      {"[0.1, 0.2, 0.4]", "0.23333333333333334"},
      {"[2, 4, 4, 4, 5, 5, 7, 9]", "5"},
      {"[0.1, 0.1, 0.1]", "0.1"},
      {"[1, 2.0]", "1.5"},
      {"[2, 2.0]", "2.0"},
      {"[9007199254740993, 9007199254740995]", "9007199254740994"},
      {"[9223372036854775807, 9223372036854775806]", "9.223372036854776e+18"},
      {"[1e308, 1e308]", "1e+308"},
      {"[1, 2, 2]", "1.6666666666666667"},
  };
  // to_store text tells 2 from 2.0, so [2, 2.0] must give a float mean and [3, 4, 5] an integer
  // one; [0.1, 0.1, 0.1] must give 0.1 exactly rather than a summed 0.10000000000000002.
  for (const auto& c : cases) EXPECT_EQ(to_store(exact_mean(nums(c.values)).to_json()), c.mean) << c.values;
  EXPECT_THROW(exact_mean({}), Error);
}

TEST(ExactStats, StddevTable) {
  struct Case {
    const char* values;
    double sd;
  } cases[] = {
      {"[2, 4, 4, 4, 5, 5, 7, 9]", 2.0},
      {"[0.1, 0.1, 0.1]", 0.0},
      {"[10, 10]", 0.0},
      {"[1, 2]", 0.5},
      {"[1, 2, 3, 4]", 1.118033988749895},
      {"[0.1, 0.2, 0.4]", 0.12472191289246472},
      {"[5]", 0.0},
      {"[1e-300, 3e-300]", 0x1.56e1fc2f8f35ap-997},  // an exact tie, to even
  };
  for (const auto& c : cases) {
    // Compared with EXPECT_EQ, not a tolerance: [1, 2] has deviations of 0.5 each and a variance
    // of 0.25, and must give exactly 0.5.
    double got = exact_pstdev(nums(c.values));
    EXPECT_EQ(got, c.sd) << c.values << " got " << std::hexfloat << got << " want " << c.sd;
  }
  EXPECT_TRUE(std::isnan(exact_pstdev(nums("[1.0, NaN]"))));
}

TEST(ExactStats, CombinedEqualsTheTwoCalls) {
  const char* lists[] = {"[3, 4, 5]", "[3, 4]", "[0.1, 0.2, 0.4]", "[7]", "[7.5]", "[1, 2.5, NaN]",
                         "[Infinity, 1]", "[9223372036854775807, 9223372036854775806]", "[1e-300, 3e-300]"};
  for (const char* text : lists) {
    auto v = nums(text);
    MeanPstdev both = exact_mean_pstdev(v);
    EXPECT_EQ(to_store(both.mean.to_json()), to_store(exact_mean(v).to_json())) << text;
    EXPECT_EQ(to_store(json(both.pstdev)), to_store(json(exact_pstdev(v)))) << text;
  }
  EXPECT_THROW(exact_mean_pstdev({}), Error);
}

TEST(Number, ExactCompare) {
  Number big = Number::of_int(9007199254740993);  // 2^53 + 1
  Number f = Number::of_float(9007199254740992.0);
  EXPECT_TRUE(num_less(f, big));
  // Turning 2^53 + 1 into a double would make it equal 2^53, so the compare must not convert the
  // integer.
  EXPECT_FALSE(num_equal(f, big));
  EXPECT_TRUE(num_equal(Number::of_int(14), Number::of_float(14.0)));
  EXPECT_FALSE(num_less(Number::of_float(std::nan("")), Number::of_int(1)));
  EXPECT_FALSE(num_less(Number::of_int(1), Number::of_float(std::nan(""))));
  EXPECT_TRUE(num_less(Number::of_int(-1), Number::of_uint(18446744073709551615ull)));
}

}  // namespace
}  // namespace core
