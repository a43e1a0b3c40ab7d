// Robust deviation of one observed value from a baseline of earlier values:
// median and median absolute deviation, an interquartile-range fallback when
// the MAD is zero, and an explicit degenerate outcome for a flat baseline.
//
// Integers and floating-point numbers stay apart: the kind of the median and
// of the MAD shows in the signal files (14 versus 14.0). All functions are pure
// and thread-safe; they never reorder the caller's values.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/number.h"

namespace quelmor {

// A number as the statistics produce it: an exact integer or a double. The
// difference of two 64-bit integers may need 65 bits, so integers are held in
// 128 bits here and narrowed only when written.
struct StatValue {
  bool is_int = true;
  __int128 i = 0;
  double d = 0.0;

  static StatValue of_int(__int128 v) { StatValue s; s.i = v; return s; }
  static StatValue of_float(double v) { StatValue s; s.is_int = false; s.d = v; return s; }
  static StatValue of_number(const core::Number& n);

  double as_double() const;
  bool positive() const { return is_int ? i > 0 : d > 0.0; }
  // The JSON integer or double. Throws core::Error for an integer beyond the
  // signed 64-bit range, which no reader of the written file would take.
  core::json to_json() const;
  // The same value as core::Number; throws as to_json does.
  core::Number to_number() const;
};

bool operator==(const StatValue& a, const StatValue& b);

// The median rule: a stable ascending sort of a copy (integers and doubles
// compared exactly, NaN after every number); an odd count gives the middle
// element in its own kind, an even count the floating-point mean of the two
// middle ones (two integers are added exactly first). Throws core::Error on an
// empty list.
core::Number median(std::span<const core::Number> values);

// Median of |v - median(values)| over the values; an integer when the median
// and the middle difference are integers. Throws core::Error on an empty list.
StatValue _median_absolute_deviation(std::span<const core::Number> values);

// q3 - q1 of the stably sorted values, q1 = s[n / 4], q3 = s[3n / 4], without
// interpolation. Throws core::Error on an empty list.
StatValue _iqr(std::span<const core::Number> values);

// What `compute_robust_deviation` returns. `measure` is empty in the one
// degenerate outcome where the observed value differs from a flat baseline.
struct RobustDeviation {
  std::optional<double> measure;
  std::string_view unit;  // "modified_zscore", "iqr_normalized" or "degenerate"
  core::Number median;
  StatValue mad;          // the MAD for "modified_zscore", else the double 0.0
  bool degenerate = false;

  // {"measure", "unit", "median", "mad", "degenerate"} in that order.
  core::json to_json() const;
};

// A baseline kept in the median rule's order (stable: equal values in the
// order they came) while values come newest last and leave oldest first, so
// that judging against a sliding window needs no sort. Owned by one caller;
// not thread-safe.
class SortedBaseline {
 public:
  SortedBaseline() = default;
  SortedBaseline(const SortedBaseline&) = delete;
  SortedBaseline& operator=(const SortedBaseline&) = delete;

  // Adds the newest value.
  void add(const core::Number& v);
  // Removes `v`, which must be the oldest value held.
  void remove_oldest(const core::Number& v);
  void clear();

  std::span<const core::Number> sorted() const { return sorted_; }
  std::size_t size() const { return sorted_.size(); }
  std::size_t int_count() const { return ints_; }
  std::size_t non_finite_count() const { return non_finite_; }

 private:
  std::vector<core::Number> sorted_;
  std::size_t ints_ = 0;
  std::size_t non_finite_ = 0;
};

// compute_robust_deviation(observed, values) for a baseline held both in its
// own order (`values`) and sorted (`sorted`, the same values).
RobustDeviation compute_robust_deviation(double observed, const SortedBaseline& sorted,
                                         std::span<const core::Number> values);

// Measures `observed` against the baseline `values` (any order, non-empty):
// 0.6745 x (observed - median) / MAD when the MAD is positive, otherwise
// (observed - median) / (IQR / 1.35) when the IQR is positive, otherwise the
// degenerate outcome. The measure is rounded to 6 decimals. Throws core::Error
// on an empty baseline.
RobustDeviation compute_robust_deviation(double observed, std::span<const core::Number> values);

}  // namespace quelmor
