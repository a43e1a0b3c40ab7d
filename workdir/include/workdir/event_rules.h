// The rules that every phase applies to every Phase 1 event it reads,
// whatever the event's family: the kinds of the keys common to all events,
// and the commit and event-time rules that phases 4 and 5 read of each.
// Phase 2 reads every event file first, so an event that a later phase
// would refuse is refused there, before phase 4 counts a run in the
// knowledge base. Stateless; any thread may call these.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/json.h"
#include "workdir/families.h"

namespace workdir {

// One key that every event may hold.
struct EventKey {
  std::string_view name;
  // Its kind, in the words the README's table of keys uses: "text" or "map".
  std::string_view kind;
  // What a value of another kind does. Refused: the event stops every phase
  // that reads it. Not refused: the value picks no family, so the event is
  // passed over (source_family, source_type).
  bool refused;
};

inline constexpr std::size_t kEventKeyCount = 6;

// The keys common to all events, in the order the README lists them.
inline constexpr std::array<EventKey, kEventKeyCount> EVENT_KEYS = {{
    {"event_id", "text", true},
    {"source_family", "text", false},
    {"source_type", "text", false},
    {"observed_at", "text", true},
    {"payload", "map", true},
    {"attestation", "map", true},
}};

// The event's `event_id` as stored, or nullptr when it has none. Throws
// core::TypeError "event_id must be a text, not <type>" for any other kind:
// it becomes the event_ref of the event's signals and the key by which
// phases 4 and 5 look the event up, which both read as a text.
const core::json* event_id(const core::json& event);

// Checks `event` (a map, read from `file`) by the rules every phase applies
// to it: each refused key of EVENT_KEYS of its kind when present; a commit
// (event_commit) that is empty or a text; the attestation's `commit_hash`
// empty or a text; and an event time (event_time) that can be read. Throws
// core::TypeError naming the file and the event (event_context) and the
// key, in the words phase 2 uses for the same fault ("payload.timing is
// null, not a map", "event_id must be a text, not number"). An event that
// passes may still fail the reads of one family (a missing payload, a
// metric value of the wrong kind).
void check_event(const std::filesystem::path& file, const core::json& event);

// Whether a signal family takes `event` (a map): its `source_family` is
// that of a family picked by it (every family but git), or its
// `source_type` is the one that picks git's events. Phase 2 checks an event
// that a family takes in that family's run, and one that no family takes in
// the run of every family, as a file it cannot read.
bool taken_by_a_family(const core::json& event);

// The keys check_event reads, as a filter that a reader of events joins
// into its own (core::JoinedFilter), so that a filtered read is checked as
// the whole event would be. Lives as long as the process.
const core::JsonFilter& event_rule_keys();

}  // namespace workdir
