#include "workdir/signal_fields.h"

#include "core/record.h"

namespace workdir {

namespace {

// The value under `key` of `record`, when present, must be of a kind that
// `fits` takes; `wanted` says which in the error, `what` names the key.
template <typename Fits>
void check_key(const core::json& record, const char* key, const char* what, const char* wanted, Fits fits) {
  const core::json* value = core::lookup(record, key);
  if (value != nullptr && !fits(*value)) throw core::wrong_kind(what, wanted, *value);
}

bool is_text(const core::json& v) { return v.is_string(); }

}  // namespace

void check_signal(const core::json& signal) {
  check_key(signal, "engine_id", "'engine_id'", "a text", is_text);
  check_key(signal, "metric", "'metric'", "a text", is_text);
  check_key(signal, "event_ref", "'event_ref'", "a text or null",
            [](const core::json& v) { return v.is_string() || v.is_null(); });
  const core::json* deviation = core::lookup(signal, "deviation");
  if (deviation == nullptr) return;
  core::as_map(*deviation, "'deviation'");
  check_key(*deviation, "measure", "deviation.measure", "a number or null",
            [](const core::json& v) { return v.is_number() || v.is_null(); });
  check_key(*deviation, "unit", "deviation.unit", "a text", is_text);
  check_key(*deviation, "degenerate", "deviation.degenerate", "a boolean",
            [](const core::json& v) { return v.is_boolean(); });
}

}  // namespace workdir
