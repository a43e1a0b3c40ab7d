// What a phase-5 run reads of the work directory's files, held as compactly
// as the run allows: every signal and event as its facts, and whole only the
// significant signals, their events and the explanations they look up. The
// reading is spread over the machine's cores; what it gives, and the errors
// it raises, are those of the loaders called one after the other.
#pragma once

#include <vector>

#include "core/json.h"
#include "facts.h"
#include "veltran/keyed_records.h"
#include "workdir/record_lists.h"

namespace veltran {

class Veltran;

struct RunInputs {
  bool any_signal = false;                       // some signal file holds a signal
  std::vector<facts::Signal> signals;            // every signal, in load order
  core::json significant = core::json::array();  // the significant signals, whole
  workdir::RecordPlaces significant_places;      // where each of those lies
  KeyedRecords explanations;                     // under the keys the changes look up
  facts::Events events;                          // every event, in the events map's order
  KeyedRecords significant_events;               // the events of the significant signals
};

// The signals, the explanations and the events of `engine`'s work directory,
// in this order, each failing as its loader would.
RunInputs load_run_inputs(const Veltran& engine);

}  // namespace veltran
