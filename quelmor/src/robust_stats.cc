#include "quelmor/robust_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/numfmt.h"

namespace quelmor {
namespace {

using int128 = __int128;

constexpr double kZScale = 0.6745;
constexpr double kIqrScale = 1.35;

int128 wide(const core::Number& n) {
  return n.kind == core::Number::Kind::UInt ? static_cast<int128>(n.u) : static_cast<int128>(n.i);
}

bool fits_number(int128 v) { return v >= INT64_MIN && v <= static_cast<int128>(UINT64_MAX); }

core::Number narrow(int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return core::Number::of_int(static_cast<std::int64_t>(v));
  return core::Number::of_uint(static_cast<std::uint64_t>(v));
}

// Exact "a < b" for an integer too wide for core::Number against a double.
bool wide_int_less_double(int128 a, double b) {
  if (b >= 0x1p120) return true;
  if (b <= -0x1p120) return false;
  double fb = std::floor(b);
  int128 ib = static_cast<int128>(fb);
  return a < ib || (a == ib && fb != b);
}

bool wide_double_less_int(double a, int128 b) {
  if (a >= 0x1p120) return false;
  if (a <= -0x1p120) return true;
  double ca = std::ceil(a);
  int128 ia = static_cast<int128>(ca);
  return ia < b || (ia == b && ca != a);
}

bool is_nan(const core::Number& n) { return !n.is_int() && std::isnan(n.d); }
bool is_nan(const StatValue& s) { return !s.is_int && std::isnan(s.d); }

// A strict weak order for sorting: exact numeric order, NaN after every number
// (plain comparisons with NaN would break the sort's preconditions).
bool sort_less(const core::Number& a, const core::Number& b) {
  if (is_nan(a)) return false;
  if (is_nan(b)) return true;
  return core::num_less(a, b);
}

bool sort_less(const StatValue& a, const StatValue& b) {
  if (is_nan(a)) return false;
  if (is_nan(b)) return true;
  if (a.is_int && b.is_int) return a.i < b.i;
  if (!a.is_int && !b.is_int) return a.d < b.d;
  if (a.is_int) {
    if (fits_number(a.i)) return core::num_less(narrow(a.i), core::Number::of_float(b.d));
    return wide_int_less_double(a.i, b.d);
  }
  if (fits_number(b.i)) return core::num_less(core::Number::of_float(a.d), narrow(b.i));
  return wide_double_less_int(a.d, b.i);
}

bool all_ints(std::span<const core::Number> values) {
  return std::all_of(values.begin(), values.end(), [](const core::Number& n) { return n.is_int(); });
}

bool all_plain_floats(std::span<const core::Number> values) {
  return std::all_of(values.begin(), values.end(),
                     [](const core::Number& n) { return !n.is_int() && !std::isnan(n.d); });
}

// A stably sorted copy. Baselines of one kind (the usual case) compare
// natively; mixed kinds go through the exact cross-kind comparison.
std::vector<core::Number> sorted_copy(std::span<const core::Number> values) {
  std::vector<core::Number> s(values.begin(), values.end());
  if (all_ints(values)) {
    std::stable_sort(s.begin(), s.end(),
                     [](const core::Number& a, const core::Number& b) { return wide(a) < wide(b); });
  } else if (all_plain_floats(values)) {
    std::stable_sort(s.begin(), s.end(), [](const core::Number& a, const core::Number& b) { return a.d < b.d; });
  } else {
    std::stable_sort(s.begin(), s.end(), [](const core::Number& a, const core::Number& b) { return sort_less(a, b); });
  }
  return s;
}

void require_values(std::size_t n, const char* what) {
  if (n == 0) throw core::Error(std::string(what) + " of an empty baseline");
}

// Mean of the two middle values: integers are added exactly; halving the
// correctly rounded sum is exact, so this is the correctly rounded mean.
double middle_mean(const StatValue& a, const StatValue& b) {
  if (a.is_int && b.is_int) return static_cast<double>(a.i + b.i) / 2.0;
  return (a.as_double() + b.as_double()) / 2.0;
}

core::Number median_of_sorted(std::span<const core::Number> s) {
  std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return core::Number::of_float(middle_mean(StatValue::of_number(s[n / 2 - 1]), StatValue::of_number(s[n / 2])));
}

StatValue iqr_of_sorted(std::span<const core::Number> s) {
  std::size_t n = s.size();
  StatValue q3 = StatValue::of_number(s[(3 * n) / 4]);
  StatValue q1 = StatValue::of_number(s[n / 4]);
  if (q3.is_int && q1.is_int) return StatValue::of_int(q3.i - q1.i);
  return StatValue::of_float(q3.as_double() - q1.as_double());
}

// Median of the absolute differences from `med`, in list order.
StatValue mad_around(std::span<const core::Number> values, const core::Number& med) {
  StatValue m = StatValue::of_number(med);
  std::vector<StatValue> diffs;
  diffs.reserve(values.size());
  bool uniform = true;
  for (const core::Number& v : values) {
    if (m.is_int && v.is_int()) {
      int128 d = wide(v) - m.i;
      diffs.push_back(StatValue::of_int(d < 0 ? -d : d));
    } else {
      diffs.push_back(StatValue::of_float(std::fabs(v.as_double() - m.as_double())));
    }
    uniform = uniform && diffs.back().is_int == diffs.front().is_int;
  }
  std::size_t n = diffs.size();
  auto less = [](const StatValue& a, const StatValue& b) { return sort_less(a, b); };
  if (uniform) {
    // Equal differences of one kind are indistinguishable (fabs gives no -0.0),
    // so selecting the middle is as good as a stable sort.
    auto mid = diffs.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(diffs.begin(), mid, diffs.end(), less);
    if (n % 2 == 1) return *mid;
    StatValue upper = *mid;
    StatValue lower = *std::max_element(diffs.begin(), mid, less);
    return StatValue::of_float(middle_mean(lower, upper));
  }
  std::stable_sort(diffs.begin(), diffs.end(), less);
  if (n % 2 == 1) return diffs[n / 2];
  return StatValue::of_float(middle_mean(diffs[n / 2 - 1], diffs[n / 2]));
}

// The MAD of a sorted baseline whose differences from `med` all have one kind
// and are finite. The differences grow outward from the median on both sides
// (rounding is monotonic), so the middle ones come from merging the two runs.
StatValue mad_of_sorted(std::span<const core::Number> s, const core::Number& med) {
  const StatValue m = StatValue::of_number(med);
  auto diff = [&](const core::Number& v) {
    if (m.is_int && v.is_int()) {
      int128 d = wide(v) - m.i;
      return StatValue::of_int(d < 0 ? -d : d);
    }
    return StatValue::of_float(std::fabs(v.as_double() - m.as_double()));
  };
  auto less = [](const StatValue& a, const StatValue& b) { return a.is_int ? a.i < b.i : a.d < b.d; };
  const std::size_t n = s.size();
  // First index not below the median.
  std::size_t split = static_cast<std::size_t>(
      std::partition_point(s.begin(), s.end(), [&](const core::Number& v) { return core::num_less(v, med); }) -
      s.begin());
  std::size_t left = split;   // next on the left is s[left - 1]
  std::size_t right = split;  // next on the right is s[right]
  StatValue previous, current;
  for (std::size_t taken = 0; taken <= n / 2; ++taken) {
    previous = current;
    if (left == 0) {
      current = diff(s[right++]);
    } else if (right == n) {
      current = diff(s[--left]);
    } else {
      StatValue l = diff(s[left - 1]);
      StatValue r = diff(s[right]);
      if (less(r, l)) {
        current = r;
        ++right;
      } else {
        current = l;
        --left;
      }
    }
  }
  if (n % 2 == 1) return current;
  return StatValue::of_float(middle_mean(previous, current));
}

}  // namespace

void SortedBaseline::add(const core::Number& v) {
  auto at = std::upper_bound(sorted_.begin(), sorted_.end(), v,
                             [](const core::Number& a, const core::Number& b) { return sort_less(a, b); });
  sorted_.insert(at, v);
  ints_ += v.is_int() ? 1 : 0;
  non_finite_ += !v.is_int() && !std::isfinite(v.d) ? 1 : 0;
}

void SortedBaseline::remove_oldest(const core::Number& v) {
  // Among equal values the oldest sorts first.
  auto at = std::lower_bound(sorted_.begin(), sorted_.end(), v,
                             [](const core::Number& a, const core::Number& b) { return sort_less(a, b); });
  if (at == sorted_.end()) throw core::Error("value to remove is not in the baseline");
  sorted_.erase(at);
  ints_ -= v.is_int() ? 1 : 0;
  non_finite_ -= !v.is_int() && !std::isfinite(v.d) ? 1 : 0;
}

void SortedBaseline::clear() {
  sorted_.clear();
  ints_ = 0;
  non_finite_ = 0;
}

StatValue StatValue::of_number(const core::Number& n) {
  return n.is_int() ? of_int(wide(n)) : of_float(n.d);
}

double StatValue::as_double() const { return is_int ? static_cast<double>(i) : d; }

core::Number StatValue::to_number() const {
  if (!is_int) return core::Number::of_float(d);
  // Every integer the system reads back is in the signed 64-bit range: a spread
  // beyond it could be written but no later phase could read the file.
  if (i < INT64_MIN || i > INT64_MAX) {
    throw core::Error("median absolute deviation or interquartile range beyond the signed 64-bit integer range");
  }
  return core::Number::of_int(static_cast<std::int64_t>(i));
}

core::json StatValue::to_json() const { return to_number().to_json(); }

bool operator==(const StatValue& a, const StatValue& b) {
  if (a.is_int != b.is_int) return false;
  return a.is_int ? a.i == b.i : a.d == b.d;
}

core::Number median(std::span<const core::Number> values) {
  require_values(values.size(), "median");
  return median_of_sorted(sorted_copy(values));
}

StatValue _median_absolute_deviation(std::span<const core::Number> values) {
  require_values(values.size(), "median absolute deviation");
  return mad_around(values, median(values));
}

StatValue _iqr(std::span<const core::Number> values) {
  require_values(values.size(), "interquartile range");
  return iqr_of_sorted(sorted_copy(values));
}

core::json RobustDeviation::to_json() const {
  core::json out = core::json::object();
  out["measure"] = measure ? core::json(*measure) : core::json(nullptr);
  out["unit"] = std::string(unit);
  out["median"] = median.to_json();
  out["mad"] = mad.to_json();
  out["degenerate"] = degenerate;
  return out;
}

namespace {

RobustDeviation deviation_of_sorted(double observed, std::span<const core::Number> sorted,
                                    const core::Number& med, const StatValue& mad);

}  // namespace

RobustDeviation compute_robust_deviation(double observed, std::span<const core::Number> values) {
  require_values(values.size(), "median");
  // One sort serves the median and the quartiles.
  std::vector<core::Number> sorted = sorted_copy(values);
  core::Number med = median_of_sorted(sorted);
  return deviation_of_sorted(observed, sorted, med, mad_around(values, med));
}

RobustDeviation compute_robust_deviation(double observed, const SortedBaseline& baseline,
                                         std::span<const core::Number> values) {
  require_values(values.size(), "median");
  std::span<const core::Number> sorted = baseline.sorted();
  core::Number med = median_of_sorted(sorted);
  // Differences of one kind are ordered by value alone; a mix of integer and
  // floating-point differences keeps the stable order of the baseline's own.
  bool one_kind = !med.is_int() || baseline.int_count() == sorted.size();
  if (one_kind && baseline.non_finite_count() == 0) {
    return deviation_of_sorted(observed, sorted, med, mad_of_sorted(sorted, med));
  }
  return deviation_of_sorted(observed, sorted, med, mad_around(values, med));
}

namespace {

RobustDeviation deviation_of_sorted(double observed, std::span<const core::Number> sorted,
                                    const core::Number& med, const StatValue& mad) {
  RobustDeviation r;
  r.median = med;
  r.mad = StatValue::of_float(0.0);
  double offset = observed - r.median.as_double();
  if (mad.positive()) {
    // The product comes first: dividing first rounds differently in the last place.
    r.measure = core::round_to(kZScale * offset / mad.as_double(), 6);
    r.unit = "modified_zscore";
    r.mad = mad;
    return r;
  }
  StatValue iqr = iqr_of_sorted(sorted);
  if (iqr.positive()) {
    r.measure = core::round_to(offset / (iqr.as_double() / kIqrScale), 6);
    r.unit = "iqr_normalized";
    return r;
  }
  r.unit = "degenerate";
  r.degenerate = true;
  if (core::num_equal(core::Number::of_float(observed), r.median)) r.measure = 0.0;
  return r;
}

}  // namespace

}  // namespace quelmor
