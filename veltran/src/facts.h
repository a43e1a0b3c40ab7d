// What phase 5 reads of every signal and every event, held compactly: a run
// keeps these for the whole work directory and the full records only for the
// signals it reports and their events. The latest-deviation keys and the
// commit list are computed from them. Plain values; any thread may build
// them, one thread uses them.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "veltran/keyed_records.h"
#include "workdir/record_lists.h"

namespace veltran::facts {

// A Phase 2 signal as the latest-deviation search reads it.
struct Signal {
  bool keyed = false;          // engine_id and metric are both texts
  std::string_view family;     // interned, when keyed
  std::string_view metric;     // interned, when keyed
  bool ref_is_text = false;    // event_ref is a text (absent reads as "")
  std::string event_ref;
  bool deviation_not_map = false;  // a `deviation` that is present but no map
  core::json measure;          // deviation.measure; null when absent
  core::json observed;         // null when absent
};

Signal signal_facts(const core::json& signal);

// A Phase 1 event as the latest-deviation search and the commit list read it.
// Errors that reading it raised are kept and raised where the run first
// needs the value, as a run over the full record would.
struct Event {
  bool empty = false;              // the event is an empty map
  std::string time;                // the event time as text; "" when none
  std::exception_ptr time_error;   // what the event-time rule threw
  std::string commit;              // the commit it names; "" when none
  std::string observed_at;         // the commit list's sort key
  std::exception_ptr commit_error; // what reading the commit threw
};

// name() names the event in error messages (values::event_name); it is
// called only when reading the event fails, since a run reads every event
// and most read cleanly.
Event event_facts(const core::json& event, const std::function<std::string()>& name);

using Events = KeyedMap<Event>;

// Adds latest_deviation, latest_value, latest_event_ref and is_latest_event
// to each change (a list of change entries) from the latest of `signals` of
// its family and metric whose event has a time (the greatest as text, the
// first on ties). Errors about that signal name it by its file and element
// when `places` tells where `signals` were read from.
void enrich_latest(core::json& changes, const std::vector<Signal>& signals, const Events& events,
                   const workdir::RecordPlaces* places = nullptr);

// The commits the events name, ordered by their observed_at text, stable.
std::vector<std::string> commit_list(const Events& events);

// Whether the significance filter keeps `signal`: not degenerate, with a
// measure, not "direct_count", not a "run_duration" beyond 100000, and
// |measure| >= threshold. Throws core::TypeError for a deviation that is not
// a map or a measure that is not a number, naming the signal as name() does
// (called only then).
bool is_significant(const core::json& signal, double threshold, const std::function<std::string()>& name);

}  // namespace veltran::facts
