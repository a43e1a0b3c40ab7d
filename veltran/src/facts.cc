/*
 * Reduces signal and event records to the few fields the latest-deviation search and the commit
 * list need, then runs both on those facts. enrich_latest keys every change by family and metric,
 * scans the signals once to keep each key's signal with the latest event time, and writes that
 * signal's values into the matching changes. commit_list orders the events that name a commit by
 * their observed_at text.
 */
#include "facts.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/intern.h"
#include "core/record.h"
#include "core/truthy.h"
#include "values.h"
#include "workdir/event_commit.h"
#include "workdir/event_time.h"
#include "workdir/events.h"

namespace veltran::facts {

namespace {

const core::json kEmptyText = "";

std::string_view change_text(const core::json& change, const char* key) {
  return core::as_text(core::value_or(change, key, kEmptyText), core::name_of_key("change entry", key));
}

// A signal file names a few families and metrics many times: each thread
// looks here before the shared, locked table.
std::string_view interned(const std::string& text) {
  // Per-thread cache of up to 256 interned views, scanned linearly; once it is full, new texts are
  // still interned but go to the shared table on every call.
  thread_local std::vector<std::string_view> seen;
  for (std::string_view s : seen) {
    if (s == text) return s;
  }
  const std::string_view out = core::intern_text(text);
  if (seen.size() < 256) seen.push_back(out);
  return out;
}

}  // namespace

Signal signal_facts(const core::json& signal) {
  Signal s;
  auto engine = signal.find("engine_id");
  auto metric = signal.find("metric");
  // Both keys must be texts; otherwise keyed stays false and enrich_latest skips the signal.
  if (engine != signal.end() && metric != signal.end() && engine->is_string() && metric->is_string()) {
    s.keyed = true;
    s.family = interned(engine->get_ref<const std::string&>());
    s.metric = interned(metric->get_ref<const std::string&>());
  }
  const core::json& ref = core::value_or(signal, "event_ref", kEmptyText);
  if (ref.is_string()) {
    s.ref_is_text = true;
    s.event_ref = ref.get<std::string>();
  }
  if (auto deviation = signal.find("deviation"); deviation != signal.end()) {
    s.measure = core::value_or(*deviation, "measure", values::kNull);
  }
  s.observed = core::value_or(signal, "observed", values::kNull);
  return s;
}

Event event_facts(const core::json& event) {
  Event e;
  e.empty = event.empty();
  e.time = values::text_or(workdir::event_time(event), "");
  const core::json* commit = workdir::event_commit(event).commit;
  // observed_at is read only alongside a truthy commit, since commit_list orders only events that
  // have one.
  if (commit != nullptr && core::truthy(*commit)) {
    e.commit = values::text_or(*commit, "");
    e.observed_at = values::text_or(core::value_or(event, "observed_at", kEmptyText), "");
  }
  return e;
}

void enrich_latest(core::json& changes, const std::vector<Signal>& signals, const Events& events) {
  struct Latest {
    const Signal* signal = nullptr;
    std::string_view time;
  };
  // One pass over the signals serves every change: the latest signal of each
  // wanted pair is kept as the signals go by.
  std::unordered_map<std::string, Latest> latest;
  // Every change's pair is registered first, so the scan drops signals that no change asks for and
  // the later at() always finds its key.
  for (const core::json& change : changes) {
    latest.emplace(values::pair_key(change_text(change, "family"), change_text(change, "metric")), Latest{});
  }
  for (const Signal& signal : signals) {
    if (!signal.keyed || !signal.ref_is_text) continue;  // the events are keyed by text
    auto wanted = latest.find(values::pair_key(signal.family, signal.metric));
    if (wanted == latest.end()) continue;
    const Event* event = events.find(signal.event_ref);
    if (event == nullptr || event->empty) continue;
    // Strict comparison of time texts: on a tie the first signal stays, and an event whose time is
    // "" never beats the empty start, so it is never chosen.
    if (event->time > wanted->second.time) wanted->second = Latest{&signal, event->time};
  }
  for (core::json& change : changes) {
    const Latest& found = latest.at(values::pair_key(change_text(change, "family"), change_text(change, "metric")));
    if (found.signal == nullptr) continue;
    const Signal& signal = *found.signal;
    // A chosen latest signal without a measure leaves the change untouched, even when an earlier
    // signal of the pair had one.
    if (signal.measure.is_null()) continue;
    change["latest_deviation"] = values::round_number(signal.measure, 2, "");
    change["latest_value"] = signal.observed;
    change["latest_event_ref"] = signal.event_ref;
    // True when the change's own event_ref, read as "" if absent, equals the latest signal's.
    change["is_latest_event"] = core::value_or(change, "event_ref", kEmptyText) == signal.event_ref;
  }
}

std::vector<std::string> commit_list(const Events& events) {
  std::vector<std::pair<std::string_view, const std::string*>> pairs;
  for (const auto& [key, event] : events) {
    if (!event.commit.empty()) pairs.emplace_back(event.observed_at, &event.commit);
  }
  // Stable, so events with equal observed_at texts keep the events map's order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> commits;
  commits.reserve(pairs.size());
  for (const auto& p : pairs) commits.push_back(*p.second);
  return commits;
}

}  // namespace veltran::facts
