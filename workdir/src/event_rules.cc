#include "workdir/event_rules.h"

#include <exception>
#include <string>

#include "core/errors.h"
#include "core/record.h"
#include "workdir/events.h"
#include "workdir/record_rules.h"

namespace workdir {

EventFamily event_family(const core::json& event) {
  EventFamily out;
  const core::json* family = core::lookup(event, "source_family");
  const core::json* type = core::lookup(event, "source_type");
  if (family != nullptr && family->is_string()) {
    out.named = source_family_row(family->get_ref<const std::string&>());
  }
  // The event counts as a commit when source_type equals the first row of SIGNAL_FAMILIES,
  // whatever source_family says.
  out.commit = type != nullptr && *type == SIGNAL_FAMILIES[0].source_type;
  // Evidence is source_family when present, otherwise source_type, otherwise null.
  out.evidence = family != nullptr ? family : type;
  return out;
}

const core::json* event_id(const core::json& event) {
  const core::json* id = core::lookup(event, "event_id");
  // The returned text is discarded; the call is made only for its check of the id's kind.
  if (id != nullptr) core::as_text(*id, "event_id");
  return id;
}

void check_event(const std::filesystem::path& file, const core::json& event) {
  try {
    check_record(EVENT_RULES, event);
  } catch (...) {
    // Any failure is rethrown with the file and the event's id attached.
    std::rethrow_exception(core::with_context(std::current_exception(), event_context(file, event)));
  }
}

const core::JsonFilter& event_rule_keys() { return check_keys(EVENT_RULES); }

}  // namespace workdir
