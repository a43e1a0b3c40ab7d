// The phase-4 engine Sondrel: learns recurring cross-signal patterns of a work
// directory into its knowledge base. Its event-time rule is static and needs no
// engine, so phase 5 calls it on the class.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace sondrel {

class Sondrel {
 public:
  // The real time of a Phase 1 event (a map): for source type "git" the
  // payload's committed_at, else its authored_at; for "github_actions" the
  // payload's timing.created_at, else timing.started_at; for
  // "github_releases" timing.initiated_at, else timing.completed_at. Any other
  // source type, or an empty second field, falls back to the event's
  // observed_at: a text, null when it holds null, "" when it is missing. The
  // text is returned as stored, not parsed. Throws core::TypeError when `ev`
  // is not a map, the payload or timing read is not a map, or the chosen value
  // is neither empty nor a text. Thread-safe.
  static core::json _extract_event_timestamp(const core::json& ev);

  // The number of the `window_hours`-hour window, counted from 1970-01-01
  // 00:00 UTC, that holds the ISO-8601 time `iso_ts` (YYYY-MM-DD, optionally
  // THH:MM[:SS[.fraction]], optionally +HH:MM or -HH:MM; every "Z" reads as
  // +00:00; a time without offset is local time of the TZ setting, else of
  // the machine). nullopt when the text does not parse or a field is out of
  // range. Throws core::Error for a window of 0. Thread-safe.
  static std::optional<std::int64_t> _time_bucket(std::string_view iso_ts, std::int64_t window_hours);
};

}  // namespace sondrel
