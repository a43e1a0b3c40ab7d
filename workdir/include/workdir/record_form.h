// The layout of a Phase 2 signal, and the maps that its Phase 3 explanation
// shares with it, written in the work directory's indented form: the one
// statement of their keys and of the keys' order, for the writers of both
// files. A value is written by its kind: an integer (std::int64_t) as one, a
// core::Number or a double by the number-text rule, a core::json whole.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/indented_writer.h"
#include "core/json.h"
#include "core/number.h"

namespace workdir {

namespace record_form_detail {

inline void put(core::IndentedWriter& w, std::int64_t v) { w.integer(v); }
inline void put(core::IndentedWriter& w, double v) { w.number(v); }
inline void put(core::IndentedWriter& w, const core::Number& v) { w.number(v); }
inline void put(core::IndentedWriter& w, const core::json& v) { w.value(v); }

}  // namespace record_form_detail

// The keys of the three maps, in their order; the readers of signals
// (workdir/signal_values.h) expect them so.
inline constexpr std::string_view kBaselineKeys[] = {"mean", "stddev", "median", "mad"};
inline constexpr std::string_view kDeviationKeys[] = {"measure", "unit", "degenerate"};
inline constexpr std::string_view kConfidenceKeys[] = {"sample_count", "status"};

// Writes the "baseline" entry (mean, stddev, median, mad) of the open map.
template <typename Mean, typename Stddev, typename Median, typename Mad>
void write_baseline(core::IndentedWriter& w, const Mean& mean, const Stddev& stddev, const Median& median,
                    const Mad& mad) {
  using record_form_detail::put;
  w.key("baseline");
  w.begin_map();
  w.key(kBaselineKeys[0]);
  put(w, mean);
  w.key(kBaselineKeys[1]);
  put(w, stddev);
  w.key(kBaselineKeys[2]);
  put(w, median);
  w.key(kBaselineKeys[3]);
  put(w, mad);
  w.end_map();
}

// Writes the "deviation" entry (measure, unit, degenerate) of the open map.
template <typename Measure>
void write_deviation(core::IndentedWriter& w, const Measure& measure, std::string_view unit, bool degenerate) {
  using record_form_detail::put;
  w.key("deviation");
  w.begin_map();
  w.key(kDeviationKeys[0]);
  put(w, measure);
  w.key(kDeviationKeys[1]);
  w.text(unit);
  w.key(kDeviationKeys[2]);
  w.boolean(degenerate);
  w.end_map();
}

// Writes the "confidence" entry (sample_count, status) of the open map.
template <typename Count>
void write_confidence(core::IndentedWriter& w, const Count& sample_count, std::string_view status) {
  using record_form_detail::put;
  w.key("confidence");
  w.begin_map();
  w.key(kConfidenceKeys[0]);
  put(w, sample_count);
  w.key(kConfidenceKeys[1]);
  w.text(status);
  w.end_map();
}

// The values of one Phase 2 signal, as phase 2 holds them. Views them: it
// lives no longer than the call it is made for.
struct SignalForm {
  std::string_view engine_id, source_type, metric;
  std::int64_t window_size;
  const core::Number& mean;
  double stddev;
  const core::Number& median;
  const core::Number& mad;
  const core::json& observed;
  double measure;
  std::string_view unit;
  bool degenerate;
  std::int64_t sample_count;
  std::string_view status;
  const core::json& event_ref;
};

// Writes one Phase 2 signal: a map of its nine keys in the order phase 2
// writes them and the later phases read them.
inline void write_signal(core::IndentedWriter& w, const SignalForm& s) {
  w.begin_map();
  w.key("engine_id");
  w.text(s.engine_id);
  w.key("source_type");
  w.text(s.source_type);
  w.key("metric");
  w.text(s.metric);
  w.key("window");
  w.begin_map();
  w.key("type");
  w.text("rolling");
  w.key("size");
  w.integer(s.window_size);
  w.end_map();
  write_baseline(w, s.mean, s.stddev, s.median, s.mad);
  w.key("observed");
  w.value(s.observed);
  write_deviation(w, s.measure, s.unit, s.degenerate);
  write_confidence(w, s.sample_count, s.status);
  w.key("event_ref");
  w.value(s.event_ref);
  w.end_map();
}

}  // namespace workdir
