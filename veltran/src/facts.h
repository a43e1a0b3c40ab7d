// What phase 5 reads of every signal and every event, held compactly: a run
// keeps these for the whole work directory and the full records only for the
// signals it reports and their events. The latest-deviation keys and the
// commit list are computed from them. Plain values; any thread may build
// them, one thread uses them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "veltran/keyed_records.h"

namespace veltran::facts {

// The facts are read of records that the work directory's tables passed
// (workdir/record_rules.h), which hold every key read here with its kinds:
// nothing here checks a key of its own.

// A Phase 2 signal as the latest-deviation search reads it.
struct Signal {
  bool keyed = false;          // engine_id and metric are both texts
  std::string_view family;     // interned, when keyed
  std::string_view metric;     // interned, when keyed
  bool ref_is_text = false;    // event_ref is a text (absent reads as "")
  std::string event_ref;
  core::json measure;          // deviation.measure; null when absent
  core::json observed;         // null when absent
};

Signal signal_facts(const core::json& signal);

// A Phase 1 event as the latest-deviation search and the commit list read it.
struct Event {
  bool empty = false;       // the event is an empty map
  std::string time;         // the event time as text; "" when none
  std::string commit;       // the commit it names; "" when none
  std::string observed_at;  // the commit list's sort key
};

Event event_facts(const core::json& event);

using Events = KeyedMap<Event>;

// Adds latest_deviation, latest_value, latest_event_ref and is_latest_event
// to each change (a list of change entries) from the latest of `signals` of
// its family and metric whose event has a time (the greatest as text, the
// first on ties).
void enrich_latest(core::json& changes, const std::vector<Signal>& signals, const Events& events);

// The commits the events name, ordered by their observed_at text, stable.
std::vector<std::string> commit_list(const Events& events);

// Whether the significance filter keeps `signal`: not degenerate, with a
// measure, not "direct_count", not a "run_duration" beyond 100000, and
// |measure| >= threshold.
bool is_significant(const core::json& signal, double threshold);

}  // namespace veltran::facts
