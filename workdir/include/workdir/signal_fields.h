// The one check of the keys of a Phase 2 signal that phases 3, 4 and 5 all
// read, and checked reads of the keys that the fingerprint rule and
// discovery read, with the errors that name the signal by its place in the
// list (`index`): by its file and element when `places` tells where the list
// was read from, else as "signal <index>". Stateless; any thread may call
// these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/number.h"
#include "core/record.h"
#include "workdir/record_lists.h"

namespace workdir {

// Checks `signal` (a map) by every rule of SIGNAL_RULES (workdir/
// record_rules.h): every key any phase reads of a signal, of a kind all its
// readers take, and the keys phases 4 and 5 cannot do without. Every phase
// that reads a signal file checks every signal so, also the keys it never
// reads itself, so that none takes a signal that a later one refuses. Throws
// core::TypeError naming the key ("'event_ref' must be a text or null, not
// number", "deviation.degenerate must be a boolean, not string") or
// core::KeyError for a missing one; whoever knows where the signal lies puts
// that before it.
void check_signal(const core::json& signal);

// How errors name signal number `index` of a list: "<file> element <k>" when
// `places` (which must outlive the result) places it, else "signal <index>";
// put together only when an error needs it.
inline auto signal_name(std::size_t index, const RecordPlaces* places = nullptr) {
  return [index, places] {
    if (places != nullptr && index < places->size()) return places->name(index);
    return "signal " + std::to_string(index);
  };
}

// The text under `key` of signal number `index` of a list: core::KeyError
// when it is missing, core::TypeError when it is not a text.
inline const std::string& signal_text(const core::json& signal, const char* key, std::size_t index,
                                      const RecordPlaces* places = nullptr) {
  return core::required_text(signal, key, signal_name(index, places));
}

// The deviation map of signal number `index` of a list, an empty map when it
// has none; core::TypeError when the signal or its deviation is not a map.
inline const core::json& signal_deviation(const core::json& signal, std::size_t index,
                                          const RecordPlaces* places = nullptr) {
  return core::map_or_empty(core::as_map(signal, signal_name(index, places)), "deviation",
                            signal_name(index, places));
}

// The number of the `measure` of signal number `index`'s deviation map;
// core::TypeError for any other kind (which check_signal refuses first).
inline core::Number signal_measure(const core::json& measure, std::size_t index,
                                   const RecordPlaces* places = nullptr) {
  if (!measure.is_number()) {
    throw core::wrong_kind(signal_name(index, places)() + ": deviation.measure", "a number", measure);
  }
  return core::Number::from_json(measure);
}

// The unit of a deviation map, "modified_zscore" when it has none;
// core::TypeError when it is not a text.
inline std::string_view deviation_unit(const core::json& deviation, std::size_t index,
                                       const RecordPlaces* places = nullptr) {
  const core::json* unit = core::lookup(deviation, "unit");
  if (unit == nullptr) return "modified_zscore";
  return core::as_text(*unit, [index, places] { return signal_name(index, places)() + ": unit"; });
}

}  // namespace workdir
