// The event-time rule: when a Phase 1 event really happened, as phases 4 and
// 5 show, compare and bucket it. The keys it reads are rows of the table of
// event keys (workdir/record_rules.h), which every reader of events checks
// first; the rule takes the kinds the table leaves and checks none itself.
// Stateless; any thread may call these.
#pragma once

#include "core/json.h"

namespace workdir {

// The real time of a Phase 1 event that the table of event keys passed: for
// source type "git" the payload's committed_at, else its authored_at; for
// "github_actions" the payload's timing.created_at, else timing.started_at;
// for "github_releases" timing.initiated_at, else timing.completed_at. Any
// other source type, or an empty second field, falls back to the event's
// observed_at, "" when it is missing. The text is returned as stored, not
// parsed. An event the table refuses gets an answer all the same, never an
// error: a payload or timing that is no map holds no time, and a value of
// another kind is returned as it is.
core::json event_time(const core::json& event);

}  // namespace workdir
