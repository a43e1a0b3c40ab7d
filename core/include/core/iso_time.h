// Reading a time text: the one reader of the ISO-8601 digits that phase 4
// buckets event times by and the accepted-deviations file bounds its entries
// with. It reads the general form; each caller narrows it to the forms it
// takes. Stateless; any thread may call it.
#pragma once

#include <optional>
#include <string_view>

namespace core {

// The parts of a time text of the form YYYY-MM-DD, optionally followed by
// THH:MM, optional seconds :SS with optional decimals .D (one digit or more),
// and, after the time, an optional zone: "Z" or an offset +HH:MM / -HH:MM.
struct IsoTime {
  enum class Zone { kNone, kUtc, kOffset };

  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0;
  bool has_seconds = false;
  int second = 0;
  // The digits after the seconds' point as written ("" when there is none),
  // and the microseconds of their first six (more are cut off, never
  // rounded into the next second).
  std::string_view decimals;
  int micros = 0;
  Zone zone = Zone::kNone;
  int offset_minutes = 0;  // east of UTC, with kOffset
};

// The parts of `text` when it is wholly of that form (ASCII digits, upper-case
// "T" and "Z", nothing before or after) and names a real time: a date of the
// proleptic Gregorian calendar (any year from 0000 to 9999, no 2023-02-29),
// hours to 23, minutes and seconds to 59, offsets to 23:59. nullopt
// otherwise. The result views `text`.
std::optional<IsoTime> read_iso_time(std::string_view text);

}  // namespace core
