#include "workdir/event_time.h"

#include <string>
#include <string_view>

#include "core/record.h"
#include "core/truthy.h"

namespace workdir {

namespace {

// Where the rule finds the time of each source type it knows: two keys of the
// payload, or of its `timing` map, the first preferred. The readers of events
// build them as rows of the table of event keys (workdir/record_rules.h).
struct TimeKeys {
  std::string_view source_type;
  bool in_timing;
  const char* first;
  const char* second;
};
constexpr TimeKeys kTimeKeys[] = {
    {"git", false, "committed_at", "authored_at"},
    {"github_actions", true, "created_at", "started_at"},
    {"github_releases", true, "initiated_at", "completed_at"},
};
constexpr const char* kTiming = "timing";

}  // namespace

core::json event_time(const core::json& ev) {
  core::as_map(ev, "event");

  std::string_view source_type;
  if (auto st = ev.find("source_type"); st != ev.end() && st->is_string()) {
    source_type = st->get_ref<const std::string&>();
  }

  const TimeKeys* keys = nullptr;
  for (const TimeKeys& k : kTimeKeys) {
    if (k.source_type == source_type) {
      keys = &k;
      break;
    }
  }

  if (keys != nullptr) {
    // A payload or timing of the wrong kind is a malformed event, not a missing time.
    const core::json* fields =
        &core::as_map(core::value_or(ev, "payload", core::empty_map()), "payload", core::Wording::kIsNot);
    if (keys->in_timing) {
      fields = &core::as_map(core::value_or(*fields, kTiming, core::empty_map()), "payload.timing",
                             core::Wording::kIsNot);
    }
    const char* name = keys->first;
    const core::json* candidate = core::lookup(*fields, keys->first);
    if (candidate == nullptr || !core::truthy(*candidate)) {
      name = keys->second;
      candidate = core::lookup(*fields, keys->second);
    }
    if (candidate != nullptr && core::truthy(*candidate)) {
      core::as_text(*candidate, [keys, name] {
        return std::string(keys->in_timing ? "payload.timing." : "payload.") + name;
      });
      return *candidate;
    }
  }

  auto observed = ev.find("observed_at");
  if (observed == ev.end()) return "";
  if (!observed->is_null()) core::as_text(*observed, "observed_at");
  return *observed;
}

}  // namespace workdir
