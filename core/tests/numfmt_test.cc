/*
 * Checks the number helpers against fixed tables: rounding to a count of decimals, fixed,
 * four-significant-digit and percent text, and which parsed JSON values count as true.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/numfmt.h"
#include "core/truthy.h"
#include "core/json.h"

namespace core {
namespace {

TEST(RoundTo, Table) {
  struct Case {
    double v;
    int nd;
    double want;
  } cases[] = {
      {1.3500000000000003, 6, 1.35}, {0.125, 2, 0.12}, {2.675, 2, 2.67}, {5.396000000000001, 6, 5.396},
      {0.375, 2, 0.38},  // exact tie goes to even
      {-0.3375, 6, -0.3375},
  };
  // 2.675 gives 2.67 because the stored double lies just below 2.675; 0.125 and 0.375 are exact
  // ties and go to the even digit.
  for (const auto& c : cases) EXPECT_EQ(round_to(c.v, c.nd), c.want) << c.v;
  // A tiny negative value rounds to zero but keeps its minus sign, so signbit is checked apart
  // from the equality.
  double z = round_to(-0.0000001, 6);
  EXPECT_EQ(z, 0.0);
  EXPECT_TRUE(std::signbit(z));
  EXPECT_TRUE(std::isnan(round_to(std::nan(""), 6)));
}

TEST(Format, FixedSigPercent) {
  EXPECT_EQ(format_fixed(0.5, 0), "0");
  EXPECT_EQ(format_fixed(1.5, 0), "2");
  // 1.5 and 2.5 both give 2: halves go to the even digit.
  EXPECT_EQ(format_fixed(2.5, 0), "2");
  EXPECT_EQ(format_fixed(12.7, 0), "13");
  EXPECT_EQ(format_fixed(3, 1), "3.0");
  EXPECT_EQ(format_sig4(12.0), "12");
  EXPECT_EQ(format_sig4(1e16), "1e+16");
  EXPECT_EQ(format_sig4(0.5), "0.5");
  EXPECT_EQ(format_sig4(2.25), "2.25");
  EXPECT_EQ(format_percent(0.05, 2), "5.00%");
  EXPECT_EQ(format_fixed(-std::numeric_limits<double>::quiet_NaN(), 2), "nan");
  EXPECT_EQ(format_fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
  EXPECT_EQ(format_sig4(std::numeric_limits<double>::infinity()), "inf");
}

TEST(Truthy, Table) {
  const char* falsy[] = {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"};
  const char* truthy_[] = {"true", "1", "-1", "0.5", "NaN", "\"false\"", "\" \"", "[0]", "{\"a\": 0}"};
  for (const char* t : falsy) EXPECT_FALSE(truthy(parse_json(t))) << t;
  for (const char* t : truthy_) EXPECT_TRUE(truthy(parse_json(t))) << t;
}

}  // namespace
}  // namespace core
