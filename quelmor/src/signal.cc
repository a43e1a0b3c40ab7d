// The Phase 2 signal: building it from a baseline, its JSON record and the
// signal file text. The text is written straight from the values: a run of
// all families writes hundreds of thousands of signals, and building each as
// a JSON tree only to print it cost more than judging it.

#include <string>

#include "core/errors.h"
#include "core/indented_writer.h"
#include "core/intern.h"
#include "core/record.h"
#include "core/stats.h"
#include "quelmor/quelmor.h"
#include "workdir/record_form.h"

namespace quelmor {
namespace {

constexpr std::string_view kSufficient = "sufficient";
constexpr std::string_view kAccumulating = "accumulating";

// One signal as an element of the top-level list (indentation level 1).
void append_signal(std::string& out, const Signal& s) {
  out.append("  ", 2);
  core::IndentedWriter w(out, 1);
  workdir::write_signal(w, {.engine_id = s.engine_id,
                            .source_type = s.source_type,
                            .metric = s.metric,
                            .window_size = s.window_size,
                            .mean = s.mean,
                            .stddev = s.stddev,
                            .median = s.median,
                            .mad = s.mad,
                            .observed = s.observed,
                            .measure = s.measure,
                            .unit = s.unit,
                            .degenerate = s.degenerate,
                            .sample_count = s.sample_count,
                            .status = s.status,
                            .event_ref = s.event_ref.value()});
}

// At least the bytes append_signal writes for `s`. Reserving this much costs
// no memory until written (large blocks are mapped lazily), while a reserve
// that falls short doubles the whole text once it is exceeded.
std::size_t text_bound(const Signal& s) {
  if (!s.observed.is_primitive()) return 3 * core::to_indented(s.to_json()).size();
  return signal_text_bound(s.engine_id, s.source_type, s.metric, s.event_ref.value());
}

std::size_t text_bound(std::span<const Signal> signals) {
  std::size_t bound = 8;
  for (const Signal& s : signals) bound += text_bound(s);
  return bound;
}

}  // namespace

std::size_t signal_text_bound(std::string_view engine_id, std::string_view source_type, std::string_view metric,
                              const core::json& event_ref) {
  constexpr std::size_t kFrame = 480;      // keys, quotes, indentation, true/false
  constexpr std::size_t kNumber = 26;      // the longest number text
  constexpr std::size_t kPerTextByte = 6;  // a control character becomes \u00xx
  constexpr std::size_t kUnitAndStatus = 15 + 12;
  std::size_t bound =
      kFrame + 8 * kNumber + kPerTextByte * (engine_id.size() + source_type.size() + metric.size() + kUnitAndStatus);
  if (event_ref.is_string()) return bound + kPerTextByte * event_ref.get_ref<const std::string&>().size();
  if (event_ref.is_primitive()) return bound + kNumber;
  // A list or map is printed by the shared writer, shifted: every one of its
  // lines gains at most eight blanks.
  return 2 * bound + 9 * core::to_indented(event_ref).size();
}

EventRef::EventRef() {
  // Shared by every signal of an event without id; never destroyed, so
  // signals in static storage stay valid to the end.
  static const auto* empty = new std::shared_ptr<const core::json>(std::make_shared<const core::json>(""));
  value_ = *empty;
}

EventRef::EventRef(core::json value) : value_(std::make_shared<const core::json>(std::move(value))) {}

std::string_view intern_text(std::string_view text) { return core::intern_text(text); }

core::Number metric_number(const core::json& value, std::string_view role, std::string_view metric) {
  if (value.is_number()) return core::Number::from_json(value);
  throw core::wrong_kind(std::string(role) + " of " + std::string(metric), "a number", value);
}

namespace {

// Fills a signal; `judge` gives the robust deviation of the observed value.
// The baseline is checked before the observed value, so a bad value in the
// window is reported even when the current one is bad too.
template <typename Judge>
Signal make_signal(std::string_view engine_id, std::string_view source_type, std::string_view metric,
                   std::int64_t window_size, std::span<const core::Number> history, const core::json& observed,
                   std::size_t sample_count, const EventRef& event_ref, Judge judge) {
  Signal s;
  core::MeanPstdev spread = core::exact_mean_pstdev(history);
  s.mean = spread.mean;
  s.stddev = history.size() >= 2 ? spread.pstdev : 0.0;
  double observed_value = metric_number(observed, "observed value", metric).as_double();
  RobustDeviation robust = judge(observed_value);
  s.engine_id = engine_id;
  s.source_type = source_type;
  s.metric = metric;
  s.window_size = window_size;
  s.median = robust.median;
  s.mad = robust.mad.to_number();
  s.observed = observed;
  s.measure = robust.measure.value_or(0.0);
  s.unit = robust.unit;
  s.degenerate = robust.degenerate;
  s.sample_count = static_cast<std::int64_t>(sample_count);
  s.status = s.sample_count >= window_size ? kSufficient : kAccumulating;
  s.event_ref = event_ref;
  return s;
}

}  // namespace

Signal build_signal(std::string_view engine_id, std::string_view source_type, std::string_view metric,
                    std::int64_t window_size, std::span<const core::Number> history, const core::json& observed,
                    std::size_t sample_count, const EventRef& event_ref) {
  return make_signal(engine_id, source_type, metric, window_size, history, observed, sample_count, event_ref,
                     [&](double value) { return compute_robust_deviation(value, history); });
}

Signal build_signal(std::string_view engine_id, std::string_view source_type, std::string_view metric,
                    std::int64_t window_size, std::span<const core::Number> history, const SortedBaseline& sorted,
                    const core::json& observed, std::size_t sample_count, const EventRef& event_ref) {
  return make_signal(engine_id, source_type, metric, window_size, history, observed, sample_count, event_ref,
                     [&](double value) { return compute_robust_deviation(value, sorted, history); });
}

core::json Signal::to_json() const {
  core::json::object_t window;
  window.emplace_back("type", "rolling");
  window.emplace_back("size", window_size);
  core::json::object_t baseline;
  baseline.emplace_back("mean", mean.to_json());
  baseline.emplace_back("stddev", stddev);
  baseline.emplace_back("median", median.to_json());
  baseline.emplace_back("mad", mad.to_json());
  core::json::object_t deviation;
  deviation.emplace_back("measure", measure);
  deviation.emplace_back("unit", unit);
  deviation.emplace_back("degenerate", degenerate);
  core::json::object_t confidence;
  confidence.emplace_back("sample_count", sample_count);
  confidence.emplace_back("status", status);
  core::json::object_t record;
  record.emplace_back("engine_id", engine_id);
  record.emplace_back("source_type", source_type);
  record.emplace_back("metric", metric);
  record.emplace_back("window", std::move(window));
  record.emplace_back("baseline", std::move(baseline));
  record.emplace_back("observed", observed);
  record.emplace_back("deviation", std::move(deviation));
  record.emplace_back("confidence", std::move(confidence));
  record.emplace_back("event_ref", event_ref.value());
  return core::json(std::move(record));
}

core::json signals_json(std::span<const Signal> signals) {
  core::json list = core::json::array();
  for (const Signal& s : signals) list.push_back(s.to_json());
  return list;
}

void append_signals_text(std::string& out, std::span<const Signal> signals, bool more) {
  out.reserve(out.size() + text_bound(signals));
  for (std::size_t k = 0; k < signals.size(); ++k) {
    append_signal(out, signals[k]);
    out += (more || k + 1 < signals.size()) ? ",\n" : "\n";
  }
}

std::string signals_text(std::span<const Signal> signals) {
  if (signals.empty()) return "[]";
  std::string out = "[\n";
  append_signals_text(out, signals, false);
  out += "]";
  return out;
}

}  // namespace quelmor
