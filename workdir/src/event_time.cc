#include "workdir/event_time.h"

#include <string>
#include <string_view>

#include "core/record.h"
#include "core/truthy.h"

namespace workdir {

core::json event_time(const core::json& ev) {
  core::as_map(ev, "event");

  std::string_view source_type;
  if (auto st = ev.find("source_type"); st != ev.end() && st->is_string()) {
    source_type = st->get_ref<const std::string&>();
  }

  const char* first = nullptr;
  const char* second = nullptr;
  bool in_timing = false;
  if (source_type == "git") {
    first = "committed_at";
    second = "authored_at";
  } else if (source_type == "github_actions") {
    first = "created_at";
    second = "started_at";
    in_timing = true;
  } else if (source_type == "github_releases") {
    first = "initiated_at";
    second = "completed_at";
    in_timing = true;
  }

  if (first != nullptr) {
    // A payload or timing of the wrong kind is a malformed event, not a missing time.
    const core::json* fields = &core::as_map(core::value_or(ev, "payload", core::empty_map()), "event payload");
    if (in_timing) {
      fields = &core::as_map(core::value_or(*fields, "timing", core::empty_map()), "event payload.timing");
    }
    const char* name = first;
    const core::json* candidate = core::lookup(*fields, first);
    if (candidate == nullptr || !core::truthy(*candidate)) {
      name = second;
      candidate = core::lookup(*fields, second);
    }
    if (candidate != nullptr && core::truthy(*candidate)) {
      core::as_text(*candidate, [name] { return std::string("event time ") + name; });
      return *candidate;
    }
  }

  auto observed = ev.find("observed_at");
  if (observed == ev.end()) return "";
  if (!observed->is_null()) core::as_text(*observed, "event observed_at");
  return *observed;
}

}  // namespace workdir
