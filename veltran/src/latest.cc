/*
 * Reduces the full signal list and event map to their compact facts and hands those to the
 * latest-deviation search and the commit list.
 */
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/record.h"
#include "facts.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace {

// Built afresh on each call, walking every event once.
facts::Events event_facts(const KeyedRecords& all_events) {
  facts::Events events;
  for (const auto& [key, event] : all_events) {
    events.assign(key, facts::event_facts(event));
  }
  return events;
}

}  // namespace

void Veltran::_enrich_with_latest_deviation(core::json& changes, const core::json& all_signals,
                                           const KeyedRecords& all_events) const {
  // Both inputs must be lists before any change is touched.
  core::as_list(changes, "changes");
  core::as_list(all_signals, "signals");
  std::vector<facts::Signal> signals;
  signals.reserve(all_signals.size());
  for (const core::json& signal : all_signals) signals.push_back(facts::signal_facts(signal));
  facts::enrich_latest(changes, signals, event_facts(all_events));
}

std::vector<std::string> Veltran::_get_commit_list(const KeyedRecords& all_events) const {
  return facts::commit_list(event_facts(all_events));
}

}  // namespace veltran
