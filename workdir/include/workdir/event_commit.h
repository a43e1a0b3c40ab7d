// The commit a Phase 1 event names: the payload's `commit_hash` for a git
// event, else its trigger's `commit_sha`, and the keys that rule reads.
// Phase 4 indexes events by it and phase 5 lists it and shows it with each
// change. The keys it reads are rows of the table of event keys
// (workdir/record_rules.h), which every phase checks first. Stateless; any thread may call these.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/record.h"

namespace workdir {

// The keys the rule reads: of a git event's payload, of any other event's
// payload, of that trigger.
inline constexpr const char* kCommitHashKey = "commit_hash";
inline constexpr const char* kTriggerKey = "trigger";
inline constexpr const char* kCommitShaKey = "commit_sha";

// The payload's `trigger` map; an empty map when the payload has none.
// Throws core::TypeError naming it `what` (a text, or a function that gives
// one) when it is no map, null and an empty text included: the same nested
// map that is null stops the phases wherever they meet it.
template <class What>
const core::json& payload_trigger(const core::json& payload, const What& what) {
  const core::json* trigger = core::lookup(payload, kTriggerKey);
  if (trigger == nullptr) return core::empty_map();
  return core::as_map(*trigger, what, core::Wording::kIsNot);
}

// The commit of a trigger map (payload_trigger): its `commit_sha` as stored,
// nullptr when it has none.
const core::json* trigger_commit(const core::json& trigger);

// Where an event names its commit.
struct EventCommit {
  bool git = false;                     // source type "git"
  const core::json* named_in = nullptr;  // the payload (git), else the trigger map
  const core::json* commit = nullptr;    // the value there as stored; nullptr when absent
};

// The commit of `event` (a map): for source type "git" the payload's
// `commit_hash`, for any other its trigger's `commit_sha` (payload_trigger).
// A missing payload reads as an empty map. Throws core::TypeError when the
// payload is no map, naming it `payload_what`, or the trigger is refused,
// naming it `payload_what` + ".trigger".
EventCommit event_commit(const core::json& event, std::string_view payload_what);
// The result points into the event: a temporary one would be gone before it
// is read.
EventCommit event_commit(core::json&& event, std::string_view payload_what) = delete;

}  // namespace workdir
