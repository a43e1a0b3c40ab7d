// What every phase reads of a Phase 1 event before anything else: which
// families take it, and the check of the event by the work directory's table
// of event keys (workdir/record_rules.h), whatever its family. Phase 2 reads
// every event file first, so an event that a later phase would refuse is
// refused there, before phase 4 counts a run in the knowledge base.
// Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/json.h"
#include "workdir/families.h"

namespace workdir {

// Which families take an event, decided once for every phase.
struct EventFamily {
  // The row of the family whose `source_family` the event names (git's
  // "version_control" included), or kFamilyCount when it names none. The
  // nine other families judge the events they are named by.
  std::size_t named = kFamilyCount;
  // Its `source_type` is "git": git's run judges it, whatever its
  // `source_family`.
  bool commit = false;
  // The family phase 5 shows it as evidence of: its `source_family` (of any
  // kind), else its `source_type`, else null for "unknown".
  const core::json* evidence = nullptr;

  // The row of the family other than git that judges the event, or
  // kFamilyCount.
  std::size_t judged_by() const { return named == 0 ? kFamilyCount : named; }
  // Whether any family's run judges it.
  bool taken() const { return commit || judged_by() != kFamilyCount; }
};
static_assert(SIGNAL_FAMILIES[0].name == "git");

// The families of `event` (a map). The result points into it.
EventFamily event_family(const core::json& event);
EventFamily event_family(core::json&& event) = delete;

// The event's `event_id` as stored, or nullptr when it has none. Throws
// core::TypeError "event_id must be a text, not <type>" for any other kind:
// it becomes the event_ref of the event's signals and the key by which
// phases 4 and 5 look the event up, which both read as a text.
const core::json* event_id(const core::json& event);

// Checks `event` (a map, read from `file`) by every rule of EVENT_RULES that
// applies to it. Throws core::TypeError naming the file and the event
// (event_context) and the key ("payload.timing is null, not a map",
// "event_id must be a text, not number"). An event that passes may still
// fail the reads of one family's metrics (a missing payload, a metric value
// of the wrong kind).
void check_event(const std::filesystem::path& file, const core::json& event);

// The keys check_event reads (check_keys(EVENT_RULES)), as a filter that a
// reader of events joins into its own (core::JoinedFilter), so that a
// filtered read is checked as the whole event would be. Lives as long as
// the process.
const core::JsonFilter& event_rule_keys();

}  // namespace workdir
