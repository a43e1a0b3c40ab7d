#include "quelmor/robust_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace quelmor {
namespace {

using core::Number;

Number I(std::int64_t v) { return Number::of_int(v); }
Number F(double v) { return Number::of_float(v); }

// The record in the single-line store form shows every kind: 14 versus 14.0,
// null versus 0.0, -0.0.
std::string record(double observed, const std::vector<Number>& values) {
  return core::to_store(compute_robust_deviation(observed, values).to_json());
}

TEST(RobustDeviationTest, OutcomesWithTheirNumberKinds) {
  struct Case {
    std::vector<Number> baseline;
    double observed;
    const char* expected;
  };
  const Case cases[] = {
      {{I(10), I(12), I(14), I(16), I(18)}, 30,
       R"({"measure": 5.396, "unit": "modified_zscore", "median": 14, "mad": 2, "degenerate": false})"},
      {{I(1), I(2), I(3), I(4)}, 10,
       R"({"measure": 5.05875, "unit": "modified_zscore", "median": 2.5, "mad": 1.0, "degenerate": false})"},
      // The unrounded quotient is 1.3500000000000003.
      {{I(5), I(5), I(5), I(8), I(9)}, 8,
       R"({"measure": 1.35, "unit": "iqr_normalized", "median": 5, "mad": 0.0, "degenerate": false})"},
      {{I(5), I(5), I(5), I(9)}, 4,
       R"({"measure": -0.3375, "unit": "iqr_normalized", "median": 5.0, "mad": 0.0, "degenerate": false})"},
      {{I(7), I(7), I(7), I(7), I(7)}, 7,
       R"({"measure": 0.0, "unit": "degenerate", "median": 7, "mad": 0.0, "degenerate": true})"},
      {{I(7), I(7), I(7), I(7), I(7)}, 9,
       R"({"measure": null, "unit": "degenerate", "median": 7, "mad": 0.0, "degenerate": true})"},
      {{I(10), I(10), I(10), I(10), I(10), I(10), I(12)}, 11,
       R"({"measure": null, "unit": "degenerate", "median": 10, "mad": 0.0, "degenerate": true})"},
      {{I(3)}, 3, R"({"measure": 0.0, "unit": "degenerate", "median": 3, "mad": 0.0, "degenerate": true})"},
      {{I(3)}, 5, R"({"measure": null, "unit": "degenerate", "median": 3, "mad": 0.0, "degenerate": true})"},
      // A negative quotient that rounds to zero keeps its sign.
      {{F(0.0), F(1.0)}, 0.4999999,
       R"({"measure": -0.0, "unit": "modified_zscore", "median": 0.5, "mad": 0.5, "degenerate": false})"},
      // Float baseline, flat: the median is the float element.
      {{F(2.0), F(2.0), F(2.0)}, 2,
       R"({"measure": 0.0, "unit": "degenerate", "median": 2.0, "mad": 0.0, "degenerate": true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record(c.observed, c.baseline), c.expected) << "observed " << c.observed;
  }
  EXPECT_EQ(3.0 / (3.0 / 1.35), 1.3500000000000003);
}

TEST(RobustDeviationTest, EqualityWithTheMedianIsExact) {
  // 2^53 + 1 is not a double: the observed 2^53 differs from that median.
  std::int64_t big = (std::int64_t{1} << 53) + 1;
  RobustDeviation r = compute_robust_deviation(9007199254740992.0, std::vector<Number>{I(big)});
  EXPECT_EQ(r.unit, "degenerate");
  EXPECT_FALSE(r.measure.has_value());
}

TEST(RobustDeviationTest, EmptyBaselineIsAnError) {
  std::vector<Number> none;
  EXPECT_THROW(compute_robust_deviation(1.0, none), core::Error);
  EXPECT_THROW(_median_absolute_deviation(none), core::Error);
  EXPECT_THROW(_iqr(none), core::Error);
  EXPECT_THROW(median(none), core::Error);
}

TEST(MedianTest, StableSortDecidesTheKindOfEqualValues) {
  EXPECT_EQ(core::to_store(median(std::vector<Number>{I(14), F(14.0), I(1)}).to_json()), "14");
  EXPECT_EQ(core::to_store(median(std::vector<Number>{F(14.0), I(14), I(1)}).to_json()), "14.0");
  // Ordering is exact: the double 2^53 sorts below the integer 2^53 + 1
  // (compared as doubles they would tie and keep the list order).
  std::int64_t big = (std::int64_t{1} << 53) + 1;
  EXPECT_EQ(core::to_store(median(std::vector<Number>{I(big), F(9007199254740992.0), I(big + 1)}).to_json()),
            "9007199254740993");
}

TEST(MedianTest, EvenCountIsFloatingPointAndAddsIntegersExactly) {
  EXPECT_EQ(core::to_store(median(std::vector<Number>{I(4), I(2)}).to_json()), "3.0");
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The sum overflows 64 bits; done exactly, the mean is 2^63 - 1 rounded.
  EXPECT_EQ(median(std::vector<Number>{I(max), I(max)}).as_double(), 9223372036854775807.0);
}

TEST(MedianTest, NanSortsLastWithoutBreakingTheSort) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(core::to_store(median(std::vector<Number>{F(nan), I(2), I(1)}).to_json()), "2");
}

TEST(MadAndIqrTest, KindsAndIndices) {
  EXPECT_EQ(_median_absolute_deviation(std::vector<Number>{I(10), I(12), I(14), I(16), I(18)}), StatValue::of_int(2));
  EXPECT_EQ(_median_absolute_deviation(std::vector<Number>{I(1), I(2), I(3), I(4)}), StatValue::of_float(1.0));
  EXPECT_EQ(_median_absolute_deviation(std::vector<Number>{I(5), I(5), I(5), I(9)}), StatValue::of_float(0.0));
  // Mixed kinds among equal differences: list order decides (1.0 from 4.0
  // against 1 from 2).
  EXPECT_EQ(_median_absolute_deviation(std::vector<Number>{F(4.0), I(1), I(3), I(2), I(5)}), StatValue::of_int(1));
  EXPECT_EQ(_median_absolute_deviation(std::vector<Number>{I(2), F(4.0), I(3), I(1), I(5)}), StatValue::of_float(1.0));
  // n = 4: s[1] and s[3]; n = 8: s[2] and s[6]; n = 1: s[0] twice.
  EXPECT_EQ(_iqr(std::vector<Number>{I(9), I(5), I(5), I(5)}), StatValue::of_int(4));
  EXPECT_EQ(_iqr(std::vector<Number>{I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8)}), StatValue::of_int(4));
  EXPECT_EQ(_iqr(std::vector<Number>{F(3.5)}), StatValue::of_float(0.0));
  EXPECT_EQ(_iqr(std::vector<Number>{I(1), F(2.5), I(3), I(4)}), StatValue::of_float(1.5));
}

TEST(MadAndIqrTest, IntegerDifferencesBeyond64BitsStayExact) {
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  StatValue iqr = _iqr(std::vector<Number>{I(min), I(0), I(max)});
  EXPECT_EQ(iqr, StatValue::of_int(static_cast<__int128>(max) - min));
  // Written, it could not be read back: integers are read in the signed 64-bit range only.
  EXPECT_THROW(iqr.to_json(), core::Error);
  // |min - 0| = 2^63 does not fit int64; held exactly it sorts above
  // 2^63 - 1, which a double could not tell apart.
  EXPECT_EQ(_median_absolute_deviation(std::vector<Number>{I(min), I(0), I(max)}), StatValue::of_int(max));
  StatValue wide = _iqr(std::vector<Number>{I(min), Number::of_uint(std::numeric_limits<std::uint64_t>::max())});
  ASSERT_TRUE(wide.is_int);
  EXPECT_GT(wide.i, static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()));
  // JSON integers end at 64 bits: refused rather than written wrongly.
  EXPECT_THROW(wide.to_json(), core::Error);
}

}  // namespace
}  // namespace quelmor

namespace quelmor {
namespace {

// A value drawn from few distinct magnitudes, so that windows hold ties, and
// across kinds (3 and 3.0 compare equal but print differently).
Number tie_prone(std::uint64_t r) {
  const double specials[] = {-0.0, 0.0, 0.5, 2.5, 1e300, -1e300, 9007199254740993.0,
                             std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  switch (r % 7) {
    case 0: return Number::of_float(specials[(r / 7) % std::size(specials)]);
    case 1:
    case 2: return Number::of_float(static_cast<double>((r / 7) % 6));
    case 3: return Number::of_uint(std::numeric_limits<std::uint64_t>::max() - (r / 7) % 2);
    case 4: return Number::of_int(std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>((r / 7) % 2));
    default: return Number::of_int(static_cast<std::int64_t>((r / 7) % 6));
  }
}

// The deviation as written, or the error of a spread that cannot be written.
template <typename Judge>
std::string outcome(const Judge& judge) {
  try {
    RobustDeviation r = judge();
    std::string text = core::to_store(r.to_json());
    return text + (r.median.is_int() ? " int" : " float");
  } catch (const core::Error& e) {
    return std::string("error: ") + e.what();
  }
}

// The sliding sorted baseline must give exactly what sorting each window
// afresh gives, kinds of ties and non-finite values included.
TEST(SortedBaselineTest, SlidingWindowJudgesAsAFreshSort) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL;
    auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    // Seeds 1-3 stay with one kind of small values (the merge path), the
    // others mix kinds and specials (the fallbacks).
    auto draw = [&] {
      std::uint64_t r = next();
      if (seed <= 2) return Number::of_int(static_cast<std::int64_t>(r % 9));
      if (seed == 3) return Number::of_float(static_cast<double>(r % 9) / 4.0);
      return tie_prone(r);
    };
    const std::size_t window = 3 + seed * 3;
    std::vector<Number> values;
    SortedBaseline sorted;
    for (int step = 0; step < 400; ++step) {
      if (!values.empty()) {
        Number observed = draw();
        std::vector<Number> fresh(values);
        std::stable_sort(fresh.begin(), fresh.end(), [](const Number& a, const Number& b) {
          bool nan_a = !a.is_int() && std::isnan(a.d), nan_b = !b.is_int() && std::isnan(b.d);
          if (nan_a || nan_b) return !nan_a;
          return core::num_less(a, b);
        });
        ASSERT_EQ(sorted.size(), fresh.size());
        for (std::size_t i = 0; i < fresh.size(); ++i) {
          ASSERT_EQ(core::to_store(sorted.sorted()[i].to_json()), core::to_store(fresh[i].to_json())) << i;
        }
        double x = observed.as_double();
        ASSERT_EQ(outcome([&] { return compute_robust_deviation(x, sorted, values); }),
                  outcome([&] { return compute_robust_deviation(x, values); }))
            << "seed " << seed << " step " << step;
      }
      if (values.size() == window) {
        sorted.remove_oldest(values.front());
        values.erase(values.begin());
      }
      values.push_back(draw());
      sorted.add(values.back());
    }
  }
}

}  // namespace
}  // namespace quelmor
