/*
 * Tests the static helpers _pearson and _predominant_direction directly, without an engine. Log
 * capture checks that _pearson logs at debug level only when it returns 0.0 for a constant series,
 * and stays silent for short or empty input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "captured_log.h"
#include "core/errors.h"
#include "sondrel/sondrel.h"

namespace sondrel {
namespace {

using testing_support::CapturedLog;

// Wraps each double as a float-kind core::Number.
std::vector<core::Number> reals(std::initializer_list<double> values) {
  std::vector<core::Number> out;
  for (double v : values) out.push_back(core::Number::of_float(v));
  return out;
}

TEST(Pearson, Correlations) {
  struct Case {
    std::vector<core::Number> xs, ys;
    double want;
    double tolerance;
  };
  // These integer-kind Numbers must give exactly 1.0, with zero tolerance.
  const std::vector<core::Number> ints12 = {core::Number::of_int(1), core::Number::of_int(2)};
  const std::vector<core::Number> ints24 = {core::Number::of_int(2), core::Number::of_int(4)};
  const Case cases[] = {
      {ints12, ints24, 1.0, 0.0},
      {reals({1, 2, 3}), reals({3, 2, 1}), -1.0, 1e-15},
      {reals({1, 2, 3, 4, 5}), reals({5, 3, 4, 1, 2}), -0.8, 1e-15},
      {reals({2.5, -1.0, 3.1, 0.4, 1.8}), reals({1.9, -0.5, 2.2, 0.1, 2.0}), 0.9621773072, 5e-11},
      // Runs to the end of the shorter list, but divides by the first's length.
      {reals({1, 2, 3, 4}), reals({1, 2, 3}), 0.5 / std::sqrt(1.25 * (2.0 / 3.0)), 1e-15},
  };
  CapturedLog log(spdlog::level::debug);
  for (const Case& c : cases) EXPECT_NEAR(Sondrel::_pearson(c.xs, c.ys), c.want, c.tolerance);
  EXPECT_EQ(log.text(), "");
}

TEST(Pearson, ShortAndConstantSeries) {
  struct Case {
    std::vector<core::Number> xs, ys;
    const char* message;
  };
  const Case cases[] = {
      // Three values of 0.1 summed one by one would have a spread of about
      // 1e-17 and pass for a varying series.
      {reals({0.1, 0.1, 0.1}), reals({1, 2, 3}), "debug Pearson returned 0.0: constant series (sx=0.0000, sy=0.8165, n=3)\n"},
      {reals({3, 3, 3, 3, 3}), reals({3, 3, 3, 3, 3}),
       "debug Pearson returned 0.0: constant series (sx=0.0000, sy=0.0000, n=5)\n"},
      {reals({1.0}), reals({2.0}), ""},
      {{}, {}, ""},
  };
  // A fresh capture for each case, so each expected message is compared on its own.
  for (const Case& c : cases) {
    CapturedLog log(spdlog::level::debug);
    EXPECT_EQ(Sondrel::_pearson(c.xs, c.ys), 0.0);
    EXPECT_EQ(log.text(), c.message);
  }
  // An empty ys with a two-value xs throws core::Error instead of returning 0.0.
  EXPECT_THROW(Sondrel::_pearson(reals({1, 2}), {}), core::Error);
}

TEST(PredominantDirection, CountsTheEntriesBeyondTheThreshold) {
  struct Case {
    std::vector<double> deviations;
    const char* want;
  };
  const Case cases[] = {
      {{2.0, 1.6, -3.0}, "increased"},
      {{2.0, -2.0}, "unchanged"},
      {{1.5, -1.5, 0.2}, "unchanged"},  // strict comparisons
      {{0.1, 0.2, 1.6}, "increased"},   // unchanged entries count for neither side
      {{-1.6, -1.7, 2.0, 0.0}, "decreased"},
      {{}, "unchanged"},
  };
  // Static, so the pointers stored in the entries stay valid.
  static const core::json ref = "e1";
  for (const Case& c : cases) {
    std::vector<AlignedEntry> entries;
    // The entry's own direction is not read.
    for (double d : c.deviations) entries.push_back({&ref, "decreased", core::Number::of_float(d)});
    // With a threshold of 1.5, {2.0, 1.6, -3.0} has two values above and one below, which gives
    // "increased". {2.0, -2.0} is a tie and gives "unchanged".
    EXPECT_EQ(Sondrel::_predominant_direction(entries, 1.5), c.want);
  }
}

}  // namespace
}  // namespace sondrel
