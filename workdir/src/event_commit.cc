/*
 * Finds the commit an event names and the map that names it: a git event names it in its payload,
 * any other event in its payload's trigger map, with an empty map used when either is missing.
 */
#include "workdir/event_commit.h"

#include "core/record.h"

namespace workdir {

const core::json& payload_trigger(const core::json& payload) {
  return core::value_or(payload, kTriggerKey, core::empty_map());
}

const core::json* trigger_commit(const core::json& trigger) { return core::lookup(trigger, kCommitShaKey); }

EventCommit event_commit(const core::json& event) {
  EventCommit out;
  const core::json& payload = core::value_or(event, "payload", core::empty_map());
  const core::json* type = core::lookup(event, "source_type");
  out.git = type != nullptr && *type == "git";
  if (out.git) {
    out.named_in = &payload;
    out.commit = core::lookup(payload, kCommitHashKey);
  } else {
    out.named_in = &payload_trigger(payload);
    out.commit = trigger_commit(*out.named_in);
  }
  return out;
}

}  // namespace workdir
