/*
 * Turns a list of events into signals by judging each event's metrics against a sliding window of
 * the metric maps of earlier events. It also writes a family's signals to one file.
 * `_emit_signals` asks `metric_fn` for each event's map and judges it before adding it to the
 * window, so an event never sits in its own baseline. It then checks `window_data_fn` and slides
 * the window.
 */
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/errors.h"
#include "core/stats.h"
#include "quelmor/quelmor.h"
#include "signal_file.h"

namespace quelmor {

void Quelmor::_write_signals(std::string_view file_name, std::span<const Signal> signals) const {
  SignalFileWriter file(output_path_ / std::string(file_name));
  file.append(signals);
  file.commit();
}

std::vector<Signal> Quelmor::_emit_signals(const std::vector<core::json>& events, std::string_view engine_id,
                                           std::string_view source_type, const MetricFn& metric_fn,
                                           const WindowDataFn& window_data_fn) const {
  if (window_size_ < 0) throw core::Error("window_size must not be negative");
  // The metric maps of the window, oldest first.
  const std::size_t capacity = static_cast<std::size_t>(window_size_);
  std::deque<core::json> window;
  std::vector<Signal> signals;
  std::vector<core::Number> history;
  // Signals view their texts; the caller's may not outlive the call.
  const std::string_view engine_text = intern_text(engine_id);
  const std::string_view label_text = intern_text(source_type);
  std::unordered_set<std::string_view> names;  // interned metric names seen in this call
  // Each distinct name is interned at most once per call; later lookups return the view already
  // held in the set.
  auto name_text = [&](const std::string& name) {
    auto it = names.find(name);
    return it != names.end() ? *it : *names.insert(intern_text(name)).first;
  };

  for (const core::json& event : events) {
    core::json metrics = metric_fn(event);
    if (!metrics.is_object()) {
      throw core::TypeError("metric function of " + std::string(engine_id) + " returned " + metrics.type_name() +
                            ", not a map");
    }
    // With a positive min_baseline_, an event is judged only once the window holds that many maps.
    // For example, with min_baseline_ 3 the first three events give no signals.
    if (min_baseline_ <= 0 || window.size() >= static_cast<std::size_t>(min_baseline_)) {
      std::optional<EventRef> event_ref;  // one copy for the event's signals
      for (auto m = metrics.begin(); m != metrics.end(); ++m) {
        if (m->is_null()) continue;
        const std::string& name = m.key();
        history.clear();
        for (const core::json& earlier : window) {
          auto v = earlier.find(name);
          // A map without the metric, or with null for it, adds nothing, so a metric's history can
          // be shorter than the window and then fall below min_baseline_.
          if (v != earlier.end() && !v->is_null()) history.push_back(metric_number(*v, "baseline value", name));
        }
        if (min_baseline_ > 0 && history.size() < static_cast<std::size_t>(min_baseline_)) continue;
        if (!event_ref) {
          auto id = event.is_object() ? event.find("event_id") : event.end();
          // An event that is not a map, or has no event_id, gets a default EventRef.
          event_ref = (event.is_object() && id != event.end()) ? EventRef(*id) : EventRef();
        }
        signals.push_back(build_signal(engine_text, label_text, name_text(name), window_size_, history, *m,
                                       history.size(), *event_ref));
      }
    }
    if (window_data_fn) {
      // Nothing reads the window state it gives, but its kind is checked
      // all the same: a function that returns something else is broken.
      const core::json extra = window_data_fn(event, metrics);
      if (!extra.is_null() && !extra.is_object()) {
        throw core::TypeError("window function of " + std::string(engine_id) + " returned " + extra.type_name() +
                              ", not a map");
      }
    }
    // A zero window_size keeps no history, so with a positive min_baseline_ no event is ever
    // judged.
    if (capacity == 0) continue;
    // Dropping the oldest map before appending keeps the window at no more than capacity maps.
    if (window.size() == capacity) window.pop_front();
    window.push_back(std::move(metrics));
  }
  return signals;
}

}  // namespace quelmor
