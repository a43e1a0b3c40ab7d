#include "workdir/event_commit.h"

namespace workdir {

namespace {

// The keys above as a filter of an event. Made in place, as its filters point
// at each other.
class CommitFilter {
 public:
  CommitFilter() {
    trigger_.keep = {{kCommitShaKey, nullptr}};
    payload_.keep = {{kCommitHashKey, nullptr}, {kTriggerKey, &trigger_}};
    event_.keep = {{"source_type", nullptr}, {"payload", &payload_}};
  }
  CommitFilter(const CommitFilter&) = delete;
  CommitFilter& operator=(const CommitFilter&) = delete;

  const core::JsonFilter& event() const { return event_; }

 private:
  core::JsonFilter trigger_, payload_, event_;
};

}  // namespace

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

const core::JsonFilter& event_commit_keys() {
  static const CommitFilter filter;
  return filter.event();
}

}  // namespace workdir
