#include "workdir/event_commit.h"

namespace workdir {

const core::json* trigger_commit(const core::json& trigger) { return core::lookup(trigger, kCommitShaKey); }

EventCommit event_commit(const core::json& event, std::string_view payload_what) {
  EventCommit out;
  const core::json& payload =
      core::as_map(core::value_or(event, "payload", core::empty_map()), payload_what, core::Wording::kIsNot);
  const core::json* type = core::lookup(event, "source_type");
  out.git = type != nullptr && *type == "git";
  if (out.git) {
    out.named_in = &payload;
    out.commit = core::lookup(payload, kCommitHashKey);
  } else {
    out.named_in = &payload_trigger(payload, [&] { return std::string(payload_what) + "." + kTriggerKey; });
    out.commit = trigger_commit(*out.named_in);
  }
  return out;
}

}  // namespace workdir
