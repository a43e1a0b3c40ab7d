// The commit a Phase 1 event names: the payload's `commit_hash` for a git
// event, else its trigger's `commit_sha`, and the keys that rule reads.
// Phase 4 indexes events by it and phase 5 lists it and shows it with each
// change. The keys it reads are rows of the table of event keys
// (workdir/record_rules.h), which every reader of events checks first; the
// rule takes the kinds the table leaves and checks none itself. Stateless;
// any thread may call these.
#pragma once

#include "core/json.h"

namespace workdir {

// The keys the rule reads: of a git event's payload, of any other event's
// payload, of that trigger.
inline constexpr const char* kCommitHashKey = "commit_hash";
inline constexpr const char* kTriggerKey = "trigger";
inline constexpr const char* kCommitShaKey = "commit_sha";

// The payload's `trigger` (a map, where the table is for it); an empty map
// when the payload has none.
const core::json& payload_trigger(const core::json& payload);
const core::json& payload_trigger(core::json&& payload) = delete;

// The commit of a trigger map (payload_trigger): its `commit_sha` as stored,
// nullptr when it has none.
const core::json* trigger_commit(const core::json& trigger);

// Where an event names its commit.
struct EventCommit {
  bool git = false;                      // source type "git"
  const core::json* named_in = nullptr;  // the payload (git), else the trigger map
  const core::json* commit = nullptr;    // the value there as stored; nullptr when absent
};

// The commit of `event`, a map the table of event keys passed: for source
// type "git" the payload's `commit_hash`, for any other its trigger's
// `commit_sha` (payload_trigger). A missing payload reads as an empty map.
// An event the table refuses gets an answer all the same, never an error.
EventCommit event_commit(const core::json& event);
// The result points into the event: a temporary one would be gone before it
// is read.
EventCommit event_commit(core::json&& event) = delete;

}  // namespace workdir
