#include "workdir/event_rules.h"

#include <exception>
#include <string>

#include "core/errors.h"
#include "core/record.h"
#include "core/truthy.h"
#include "workdir/event_commit.h"
#include "workdir/event_time.h"
#include "workdir/events.h"

namespace workdir {

namespace {

constexpr const char* kAttestation = "attestation";
constexpr const char* kAttestedCommit = "commit_hash";
// The message beside a commit: of a git payload, of any other event's trigger.
constexpr const char* kGitMessage = "message";
constexpr const char* kTriggerMessage = "commit_message";

// The lists phase 5 takes an event's evidence from, each entry a map: the
// tests of a test run, the packages of a dependency snapshot. No metric reads
// them, so without this rule a list of the wrong kind would first stop the
// phase that shows the event, after phase 4 had counted the run.
struct EvidenceList {
  std::string_view source_family;
  const char* key;
};
constexpr EvidenceList kEvidenceLists[] = {{"testing", "cases"}, {"dependency", "dependencies"}};

// The value of the refused key `key` of `event`, of its kind.
void check_kind(const core::json& event, const EventKey& key) {
  const core::json* value = core::lookup(event, key.name);
  if (value == nullptr) return;
  if (key.kind == "map") {
    core::as_map(*value, key.name, core::Wording::kIsNot);
  } else {
    core::as_text(*value, key.name);
  }
}

// A commit, wherever it is named, is a text when it names one at all.
void check_commit(const core::json* commit, const char* what) {
  if (commit != nullptr && core::truthy(*commit)) core::as_text(*commit, what);
}

// A commit message, shown with each change, is a text or null.
void check_message(const core::json& named_in, const char* key, const char* what) {
  const core::json* message = core::lookup(named_in, key);
  if (message != nullptr && !message->is_null()) core::as_text(*message, what);
}

// The evidence list of the event's family, when it has one: a list of maps.
void check_evidence_list(const core::json& event) {
  const core::json* family = core::lookup(event, "source_family");
  const core::json* payload = core::lookup(event, "payload");
  if (family == nullptr || !family->is_string() || payload == nullptr) return;
  for (const EvidenceList& evidence : kEvidenceLists) {
    if (family->get_ref<const std::string&>() != evidence.source_family) continue;
    const core::json* list = core::lookup(*payload, evidence.key);
    if (list == nullptr) return;
    // Named only when refused: this runs for every such event phase 2 reads.
    auto what = [&] { return std::string("payload.") + evidence.key; };
    core::as_list(*list, what, core::Wording::kIsNot);
    for (std::size_t i = 0; i < list->size(); ++i) {
      core::as_map((*list)[i], [&] { return what() + "[" + std::to_string(i) + "]"; }, core::Wording::kIsNot);
    }
  }
}

// The filter of the keys check_event reads itself, joined with those the two
// rules read. Made in place, as its filters point at each other.
class RuleFilter {
 public:
  RuleFilter()
      : trigger_{{{kTriggerMessage, nullptr}}},
        entries_{{}, &nothing_},
        payload_{{{kGitMessage, nullptr},
                  {kTriggerKey, &trigger_},
                  {kEvidenceLists[0].key, &entries_},
                  {kEvidenceLists[1].key, &entries_}}},
        own_{{{"event_id", nullptr},
              {"source_family", nullptr},
              {"observed_at", nullptr},
              {"payload", &payload_},
              {kAttestation, &attestation_}}},
        joined_{&own_, &event_time_keys(), &event_commit_keys()} {}
  RuleFilter(const RuleFilter&) = delete;
  RuleFilter& operator=(const RuleFilter&) = delete;

  const core::JsonFilter& event() const { return *joined_.get(); }

 private:
  // A payload that is a map is built with the keys named here and by the two
  // rules; one of another kind is kept as it is, for its check. An evidence
  // list is built with each map entry empty: only the kinds are checked.
  const core::JsonFilter nothing_{};
  const core::JsonFilter trigger_;
  const core::JsonFilter entries_;
  const core::JsonFilter payload_;
  const core::JsonFilter attestation_{{{kAttestedCommit, nullptr}}};
  const core::JsonFilter own_;
  const core::JoinedFilter joined_;
};

}  // namespace

const core::json* event_id(const core::json& event) {
  static_assert(EVENT_KEYS[0].name == "event_id");
  check_kind(event, EVENT_KEYS[0]);
  return core::lookup(event, EVENT_KEYS[0].name);
}

void check_event(const std::filesystem::path& file, const core::json& event) {
  try {
    for (const EventKey& key : EVENT_KEYS) {
      if (key.refused) check_kind(event, key);
    }
    if (const core::json* attestation = core::lookup(event, kAttestation)) {
      check_commit(core::lookup(*attestation, kAttestedCommit), "attestation.commit_hash");
    }
    const EventCommit commit = event_commit(event, "payload");
    check_commit(commit.commit, commit.git ? "payload.commit_hash" : "payload.trigger.commit_sha");
    if (commit.git) {
      check_message(*commit.named_in, kGitMessage, "payload.message");
    } else {
      check_message(*commit.named_in, kTriggerMessage, "payload.trigger.commit_message");
    }
    check_evidence_list(event);
    event_time(event);
  } catch (...) {
    std::rethrow_exception(core::with_context(std::current_exception(), event_context(file, event)));
  }
}

bool taken_by_a_family(const core::json& event) {
  const core::json* family = core::lookup(event, "source_family");
  const core::json* type = core::lookup(event, "source_type");
  for (const SignalFamily& f : SIGNAL_FAMILIES) {
    // Git's events are picked by their source_type.
    const core::json* picked_by = f.name == "git" ? type : family;
    if (picked_by != nullptr && picked_by->is_string() &&
        picked_by->get_ref<const std::string&>() == (f.name == "git" ? f.source_type : f.source_family)) {
      return true;
    }
  }
  return false;
}

const core::JsonFilter& event_rule_keys() {
  static const RuleFilter filter;
  return filter.event();
}

}  // namespace workdir
