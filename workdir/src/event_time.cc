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
  const core::json* type = core::lookup(ev, "source_type");
  const TimeKeys* keys = nullptr;
  for (const TimeKeys& k : kTimeKeys) {
    if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == k.source_type) {
      keys = &k;
      break;
    }
  }

  if (keys != nullptr) {
    const core::json* fields = core::lookup(ev, "payload");
    if (fields != nullptr && keys->in_timing) fields = core::lookup(*fields, kTiming);
    if (fields != nullptr) {
      const core::json* candidate = core::lookup(*fields, keys->first);
      if (candidate == nullptr || !core::truthy(*candidate)) candidate = core::lookup(*fields, keys->second);
      if (candidate != nullptr && core::truthy(*candidate)) return *candidate;
    }
  }

  const core::json* observed = core::lookup(ev, "observed_at");
  return observed != nullptr ? *observed : core::json("");
}

}  // namespace workdir
