// The event-time rule: when a Phase 1 event really happened, as phases 4 and
// 5 show, compare and bucket it. The keys it reads are rows of the table of
// event keys (workdir/record_rules.h), which checks their kinds first.
// Stateless; any thread may call these.
#pragma once

#include "core/json.h"

namespace workdir {

// The real time of a Phase 1 event (a map): for source type "git" the
// payload's committed_at, else its authored_at; for "github_actions" the
// payload's timing.created_at, else timing.started_at; for "github_releases"
// timing.initiated_at, else timing.completed_at. Any other source type, or an
// empty second field, falls back to the event's observed_at: a text, null
// when it holds null, "" when it is missing. The text is returned as stored,
// not parsed. Throws core::TypeError when `event` is not a map, the payload
// or timing read is not a map, or the chosen value is neither empty nor a
// text.
core::json event_time(const core::json& event);

}  // namespace workdir
