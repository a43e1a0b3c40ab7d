#include <deque>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "core/stats.h"
#include "quelmor/quelmor.h"

namespace quelmor {

core::json build_signal(std::string_view engine_id, std::string_view source_type, std::string_view metric,
                        std::int64_t window_size, std::span<const core::Number> history,
                        const core::json& observed, std::size_t sample_count, const core::json& event_ref) {
  // The baseline is checked before the observed value, so a bad value in the
  // window is reported even when the current one is bad too.
  core::Number mean = core::exact_mean(history);
  double stddev = history.size() >= 2 ? core::exact_pstdev(history) : 0.0;
  double observed_value = core::Number::from_json(observed, "observed metric value").as_double();
  RobustDeviation robust = compute_robust_deviation(observed_value, history);

  // Built straight into reserved maps: the emitter makes one of these per
  // judged metric, and the generic initializer-list path costs several times more.
  auto map_of = [](std::size_t size) {
    core::json::object_t m;
    m.reserve(size);
    return m;
  };
  core::json::object_t window = map_of(2);
  window.emplace_back("type", "rolling");
  window.emplace_back("size", window_size);
  core::json::object_t baseline = map_of(4);
  baseline.emplace_back("mean", mean.to_json());
  baseline.emplace_back("stddev", stddev);
  baseline.emplace_back("median", robust.median.to_json());
  baseline.emplace_back("mad", robust.mad.to_json());
  core::json::object_t deviation = map_of(3);
  deviation.emplace_back("measure", robust.measure.value_or(0.0));
  deviation.emplace_back("unit", robust.unit);
  deviation.emplace_back("degenerate", robust.degenerate);
  core::json::object_t confidence = map_of(2);
  bool sufficient = static_cast<std::int64_t>(sample_count) >= window_size;
  confidence.emplace_back("sample_count", static_cast<std::int64_t>(sample_count));
  confidence.emplace_back("status", sufficient ? "sufficient" : "accumulating");

  core::json::object_t signal = map_of(9);
  signal.emplace_back("engine_id", engine_id);
  signal.emplace_back("source_type", source_type);
  signal.emplace_back("metric", metric);
  signal.emplace_back("window", std::move(window));
  signal.emplace_back("baseline", std::move(baseline));
  signal.emplace_back("observed", observed);
  signal.emplace_back("deviation", std::move(deviation));
  signal.emplace_back("confidence", std::move(confidence));
  signal.emplace_back("event_ref", event_ref);
  return core::json(std::move(signal));
}

std::string signals_text(const std::vector<core::json>& signals) {
  if (signals.empty()) return "[]";
  // Each signal is indented on its own and shifted one level; texts carry no
  // raw line feeds (they are escaped), so every line feed starts a new line.
  std::string out = "[\n";
  for (std::size_t k = 0; k < signals.size(); ++k) {
    std::string text = core::to_indented(signals[k]);
    out += "  ";
    for (char c : text) {
      out += c;
      if (c == '\n') out += "  ";
    }
    out += k + 1 < signals.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

void Quelmor::_write_signals(std::string_view file_name, const std::vector<core::json>& signals) const {
  core::write_file_atomic(output_path_ / std::string(file_name), signals_text(signals));
}

std::vector<core::json> Quelmor::_emit_signals(const std::vector<core::json>& events, std::string_view engine_id,
                                               std::string_view source_type, const MetricFn& metric_fn,
                                               const WindowDataFn& window_data_fn) const {
  if (window_size_ < 0) throw core::Error("window_size must not be negative");
  struct Entry {
    core::json metrics;
    core::json extra;  // what window_data_fn added; kept as window state
  };
  const std::size_t capacity = static_cast<std::size_t>(window_size_);
  std::deque<Entry> window;
  std::vector<core::json> signals;
  std::vector<core::Number> history;
  static const core::json kNoEventId = "";

  for (const core::json& event : events) {
    core::json metrics = metric_fn(event);
    if (!metrics.is_object()) {
      throw core::TypeError("metric function of " + std::string(engine_id) + " returned " + metrics.type_name() +
                            ", not a map");
    }
    if (min_baseline_ <= 0 || window.size() >= static_cast<std::size_t>(min_baseline_)) {
      for (auto m = metrics.begin(); m != metrics.end(); ++m) {
        if (m->is_null()) continue;
        const std::string& name = m.key();
        history.clear();
        for (const Entry& entry : window) {
          auto v = entry.metrics.find(name);
          if (v != entry.metrics.end() && !v->is_null()) history.push_back(core::Number::from_json(*v, "baseline value"));
        }
        if (min_baseline_ > 0 && history.size() < static_cast<std::size_t>(min_baseline_)) continue;
        auto id = event.is_object() ? event.find("event_id") : event.end();
        const core::json& event_ref = (event.is_object() && id != event.end()) ? *id : kNoEventId;
        signals.push_back(
            build_signal(engine_id, source_type, name, window_size_, history, *m, history.size(), event_ref));
      }
    }
    Entry entry{std::move(metrics), nullptr};
    if (window_data_fn) {
      core::json extra = window_data_fn(event, entry.metrics);
      if (!extra.is_null() && !extra.is_object()) {
        throw core::TypeError("window function of " + std::string(engine_id) + " returned " + extra.type_name() +
                              ", not a map");
      }
      if (!extra.empty()) entry.extra = std::move(extra);
    }
    if (capacity == 0) continue;
    if (window.size() == capacity) window.pop_front();
    window.push_back(std::move(entry));
  }
  return signals;
}

}  // namespace quelmor
