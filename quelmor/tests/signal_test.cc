/*
 * Tests the signal records with random signals that carry awkward numbers, texts and event
 * references. Each signal's streamed file text must equal core::to_indented of its signals_json,
 * first one at a time and then as a whole list. Each signal's text must also fit in
 * signal_text_bound. Further tests pin one record's key order and number kinds, the sharing and
 * lifetime of interned texts, and build_signal's statistics, labels and refusals. All the
 * generators draw from one seeded mt19937_64, so every run draws the same signals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "quelmor/quelmor.h"

namespace quelmor {
namespace {

using core::json;
using core::Number;

// A number of any kind the statistics can give, the awkward ones often.
Number any_number(std::mt19937_64& rng) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Signed zeros, a tiny and a huge value, the smallest subnormal, NaN, both infinities and a
  // repeating fraction, which a printer must all write without losing kind or sign.
  const double floats[] = {0.0, -0.0, 1.0, -1.5, 0.1, 1e-05, 0.0001, 1e16, 123456789012345.6, 1.5e+300,
                           5e-324, std::numeric_limits<double>::quiet_NaN(), kInf, -kInf, 2.0 / 3.0};
  // Cases 0 to 3 each take one draw in six, and the default takes 4 and 5, so raw bit patterns
  // come up twice as often as any other case.
  switch (rng() % 6) {
    // rng() % 2000 gives 0 to 1999, so these integers lie in [-1000, 999].
    case 0: return Number::of_int(static_cast<std::int64_t>(rng() % 2000) - 1000);
    case 1: return Number::of_int(static_cast<std::int64_t>(rng()));  // the whole signed range
    // The top thousand unsigned values, all above any int64, so the unsigned kind is exercised.
    case 2: return Number::of_uint(std::numeric_limits<std::uint64_t>::max() - rng() % 1000);
    case 3: return Number::of_float(floats[rng() % std::size(floats)]);
    default: {
      // Random bit patterns reach every exponent, subnormals included.
      std::uint64_t bits = rng();
      double d;
      static_assert(sizeof d == sizeof bits);
      // memcpy moves the raw bits without breaking aliasing rules, so NaN payloads and infinities
      // can come out too.
      std::memcpy(&d, &bits, sizeof d);
      return Number::of_float(d);
    }
  }
}

double any_double(std::mt19937_64& rng) {
  Number n = any_number(rng);
  // An integer draw is divided by 7 so the result is seldom whole: -1000 gives -142.857142...
  return n.is_int() ? static_cast<double>(n.i) / 7.0 : n.d;
}

std::string any_text(std::mt19937_64& rng) {
  // Quotes, backslashes and control bytes that an escaper must handle, plus non-ASCII byte
  // sequences and JSON-like punctuation.
  const char* const pieces[] = {"ci-", "0123abc", "\"", "\\", "/", "\n", "\t", "\b", "\f", "\r", "\x01", "\x1f",
                                "\x7f", "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80", " ", "{}", ","};
  std::string out;
  // From zero to five pieces, so an empty text is drawn about one time in six.
  for (std::size_t k = rng() % 6; k > 0; --k) out += pieces[rng() % std::size(pieces)];
  return out;
}

Signal any_signal(std::mt19937_64& rng) {
  static const char* const units[] = {"modified_zscore", "iqr_normalized", "degenerate"};
  Signal s;
  // One in four draws a random engine_id; intern_text keeps the text alive after the temporary
  // from any_text is gone.
  s.engine_id = rng() % 4 == 0 ? intern_text(any_text(rng)) : "error_tracking";
  s.source_type = "sentry";
  s.metric = intern_text(rng() % 3 == 0 ? any_text(rng) : std::string("event_count"));
  // One in five takes any int64 value as window_size, negatives included.
  s.window_size = rng() % 5 == 0 ? static_cast<std::int64_t>(rng()) : 50;
  s.mean = any_number(rng);
  s.stddev = any_double(rng);
  s.median = any_number(rng);
  s.mad = any_number(rng);
  // observed is a bool, a double, the largest uint64, or (two in five) any number's JSON form.
  switch (rng() % 5) {
    case 0: s.observed = rng() % 2 == 0; break;
    case 1: s.observed = any_double(rng); break;
    case 2: s.observed = std::numeric_limits<std::uint64_t>::max(); break;
    default: s.observed = any_number(rng).to_json();
  }
  s.measure = any_double(rng);
  s.unit = units[rng() % 3];
  s.degenerate = rng() % 2 == 0;
  s.sample_count = static_cast<std::int64_t>(rng() % 60);
  // sample_count lies in 0 to 59, so "sufficient" comes up for 10 values in 60.
  s.status = s.sample_count >= 50 ? "sufficient" : "accumulating";
  // Default, integer, null, nested map, empty list, or (three in eight) random text: each
  // event_ref shape the printer must write.
  switch (rng() % 8) {
    case 0: s.event_ref = EventRef(); break;
    case 1: s.event_ref = EventRef(42); break;  // stored ids are taken as they come
    case 2: s.event_ref = EventRef(nullptr); break;
    case 3: s.event_ref = EventRef(json{{"id", "x\ny"}, {"n", {1, 2.5}}}); break;
    case 4: s.event_ref = EventRef(json::array()); break;
    default: s.event_ref = EventRef(any_text(rng));
  }
  return s;
}

TEST(SignalTest, FileTextIsTheIndentedFormOfTheRecords) {
  std::mt19937_64 rng(20240314);
  std::vector<Signal> signals;
  for (int k = 0; k < 3000; ++k) signals.push_back(any_signal(rng));
  // One at a time first, so that a difference names the signal.
  for (std::size_t k = 0; k < signals.size(); ++k) {
    std::span<const Signal> one(&signals[k], 1);
    // On failure this prints the signal's index and stored form.
    ASSERT_EQ(signals_text(one), core::to_indented(signals_json(one))) << k << ": " << core::to_store(signals[k].to_json());
    // The runs print into space reserved by this bound.
    std::string element;
    append_signals_text(element, one, true);
    const Signal& s = signals[k];
    // The bound is given only the texts and the event reference, so it must also cover the widest
    // numbers that any_number can produce.
    EXPECT_LE(element.size(), signal_text_bound(s.engine_id, s.source_type, s.metric, s.event_ref.value())) << k;
  }
  EXPECT_EQ(signals_text(signals), core::to_indented(signals_json(signals)));
  // An empty list prints as "[]" both ways, with no line break inside.
  EXPECT_EQ(signals_text({}), "[]");
  EXPECT_EQ(core::to_indented(signals_json({})), "[]");
}

TEST(SignalTest, RecordKeepsKindsAndKeyOrder) {
  Signal s;
  s.engine_id = "ci";
  s.source_type = "github_actions";
  s.metric = "run_duration";
  s.window_size = 50;
  s.mean = Number::of_int(4);
  s.stddev = 0.0;
  s.median = Number::of_float(4.0);
  s.mad = Number::of_uint(18446744073709551615u);
  s.observed = true;
  s.measure = -0.0;
  s.unit = "degenerate";
  s.degenerate = true;
  s.sample_count = 5;
  s.status = "accumulating";
  s.event_ref = EventRef(json("a\"b"));
  // The int 4 prints as 4 and the float 4.0 as 4.0. The largest uint64 prints in full and -0.0
  // keeps its sign. Window, baseline, deviation and confidence are nested maps in that order.
  EXPECT_EQ(core::to_store(s.to_json()),
            R"({"engine_id": "ci", "source_type": "github_actions", "metric": "run_duration", )"
            R"("window": {"type": "rolling", "size": 50}, )"
            R"("baseline": {"mean": 4, "stddev": 0.0, "median": 4.0, "mad": 18446744073709551615}, )"
            R"("observed": true, "deviation": {"measure": -0.0, "unit": "degenerate", "degenerate": true}, )"
            R"("confidence": {"sample_count": 5, "status": "accumulating"}, "event_ref": "a\"b"})");
}

TEST(SignalTest, InternedTextsAreSharedAndOutliveTheirSource) {
  std::string a = "metric_" + std::to_string(7);
  std::string_view first = intern_text(a);
  // Overwriting the source must not change the interned view. Equal texts share one buffer and
  // different texts do not.
  a.assign("overwritten");
  EXPECT_EQ(first, "metric_7");
  EXPECT_EQ(intern_text("metric_7").data(), first.data());
  EXPECT_NE(intern_text("metric_8").data(), first.data());
}

TEST(SignalTest, BuildSignalJudgesAndLabels) {
  const std::vector<Number> history = {Number::of_int(3), Number::of_int(4), Number::of_int(5)};
  Signal s = build_signal("ci", "github_actions", "x", 3, history, json(7), 3, json("e1"));
  EXPECT_EQ(s.mean.kind, Number::Kind::Int);
  EXPECT_EQ(s.mean.i, 4);
  EXPECT_EQ(s.status, "sufficient");
  // The history 3, 4, 5 gives mean 4 and population stddev sqrt(2/3) = 0.8164965... The absolute
  // deviations 1, 0, 1 give mad 1.
  EXPECT_EQ(core::to_store(s.to_json()["baseline"]), R"({"mean": 4, "stddev": 0.816496580927726, "median": 4, "mad": 1})");
  // With the modified z-score constant 0.6745, 0.6745 * (7 - 4) / 1 = 2.0235.
  EXPECT_EQ(core::to_store(s.to_json()["deviation"]), R"({"measure": 2.0235, "unit": "modified_zscore", "degenerate": false})");
  // An observed value that is text or a bool is refused with core::TypeError, and an empty history
  // with core::Error.
  EXPECT_THROW(build_signal("ci", "t", "x", 3, history, json("7"), 3, json("e1")), core::TypeError);
  EXPECT_THROW(build_signal("ci", "t", "x", 3, history, json(true), 3, json("e1")), core::TypeError);
  EXPECT_THROW(build_signal("ci", "t", "x", 3, {}, json(7), 0, json("e1")), core::Error);
}

}  // namespace
}  // namespace quelmor
