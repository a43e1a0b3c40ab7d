#include "workdir/event_time.h"

#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/truthy.h"

namespace workdir {

namespace {

// `container[key]` when present; the map must hold a map there, else the read
// fails: a payload of the wrong kind is a malformed event, not a missing time.
const core::json& map_or_empty(const core::json& container, const char* key, const char* what) {
  static const core::json kEmpty = core::json::object();
  auto it = container.find(key);
  if (it == container.end()) return kEmpty;
  if (!it->is_object()) throw core::TypeError(std::string("event ") + what + " must be a map, not " + it->type_name());
  return *it;
}

const core::json* field(const core::json& container, const char* key) {
  auto it = container.find(key);
  return it == container.end() ? nullptr : &*it;
}

}  // namespace

core::json event_time(const core::json& ev) {
  if (!ev.is_object()) throw core::TypeError(std::string("event must be a map, not ") + ev.type_name());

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
    const core::json* fields = &map_or_empty(ev, "payload", "payload");
    if (in_timing) fields = &map_or_empty(*fields, "timing", "payload.timing");
    const char* name = first;
    const core::json* candidate = field(*fields, first);
    if (candidate == nullptr || !core::truthy(*candidate)) {
      name = second;
      candidate = field(*fields, second);
    }
    if (candidate != nullptr && core::truthy(*candidate)) {
      if (!candidate->is_string())
        throw core::TypeError(std::string("event time ") + name + " must be a text, not " + candidate->type_name());
      return *candidate;
    }
  }

  auto observed = ev.find("observed_at");
  if (observed == ev.end()) return "";
  if (!observed->is_string() && !observed->is_null())
    throw core::TypeError(std::string("event observed_at must be a text, not ") + observed->type_name());
  return *observed;
}

}  // namespace workdir
