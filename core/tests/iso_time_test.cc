/*
 * Tests read_iso_time by turning each result into a one-line summary with parts(), so that a table
 * row can state a whole parse, or "none" for a refusal, as a single string. The summary adds the
 * time only when has_time is set and the seconds only when has_seconds is set. The decimals appear
 * both as they were read and as micros, and the zone appears as Z or as signed minutes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/iso_time.h"

namespace core {
namespace {

// The parts of a text as one line, so a table row states them all.
std::string parts(std::string_view text) {
  const std::optional<IsoTime> t = read_iso_time(text);
  // A refused text becomes "none", which is what every case in the refusal table expects.
  if (!t) return "none";
  // Numbers are written without zero padding, so "00" seconds shows as "0" and year 0000 as "0".
  std::string out = std::to_string(t->year) + "-" + std::to_string(t->month) + "-" + std::to_string(t->day);
  if (t->has_time) out += " " + std::to_string(t->hour) + ":" + std::to_string(t->minute);
  if (t->has_seconds) out += ":" + std::to_string(t->second);
  // The decimals are shown beside the micros they give, e.g. ".25" gives 250000us.
  if (!t->decimals.empty()) out += " ." + std::string(t->decimals) + "=" + std::to_string(t->micros) + "us";
  if (t->zone == IsoTime::Zone::kUtc) out += " Z";
  // The offset is in signed minutes: "+05:30" is 5*60+30 = 330 and "-23:59" is -1439.
  if (t->zone == IsoTime::Zone::kOffset) out += " " + std::to_string(t->offset_minutes) + "min";
  return out;
}

TEST(IsoTime, ReadsEachFormIntoItsParts) {
  struct Case {
    const char* text;
    const char* parts;
  };
  const Case cases[] = {
      {"2024-02-29", "2024-2-29"},
      {"0000-01-01", "0-1-1"},
      {"2024-01-15T10:30", "2024-1-15 10:30"},
      {"2024-01-15T10:30Z", "2024-1-15 10:30 Z"},
      {"2024-01-15T23:59:59", "2024-1-15 23:59:59"},
      {"2024-01-15T10:30:00Z", "2024-1-15 10:30:0 Z"},
      {"2024-01-15T10:30:00.5Z", "2024-1-15 10:30:0 .5=500000us Z"},
      {"2024-01-15T10:30:00.000001Z", "2024-1-15 10:30:0 .000001=1us Z"},
      // Beyond six digits the decimals are cut, never rounded up.
      {"2024-01-15T10:30:00.9999999Z", "2024-1-15 10:30:0 .9999999=999999us Z"},
      {"2024-01-15T10:30:00+05:30", "2024-1-15 10:30:0 330min"},
      {"2024-01-15T10:30-01:00", "2024-1-15 10:30 -60min"},
      {"2024-01-15T10:30:00.25-23:59", "2024-1-15 10:30:0 .25=250000us -1439min"},
  };
  for (const Case& c : cases) EXPECT_EQ(parts(c.text), c.parts) << c.text;
}

// Refused texts include a leap day in a non-leap year, a lowercase T or z, a space separator,
// blanks around the text, an offset without its colon, hour 24 and a full-width digit.
TEST(IsoTime, RefusesWhatNamesNoTimeOrIsNotWhollyTheForm) {
  const char* cases[] = {
      "",
      "yesterday",
      "2024-1-15",
      "2024-01-15 10:30:00Z",
      "2024-01-15t10:30:00Z",
      "2024-01-15T10:30:00z",
      "2024-01-15Z",
      "2024-01-15T10",
      "2024-01-15T10:30:0",
      "2024-01-15T10:30:00.Z",
      "2024-01-15T10:30:00ZZ",
      "2024-01-15T10:30:00Z ",
      " 2024-01-15",
      "2024-01-15T10:30:00+0530",
      "2024-01-15T10:30:00+24:00",
      "2024-01-15T10:30:00-00:60",
      "2023-02-29",
      "2024-02-30",
      "2024-13-01",
      "2024-00-10",
      "2024-01-00",
      "2024-01-15T24:00:00Z",
      "2024-01-15T10:60:00Z",
      "2024-01-15T10:30:60Z",
      "2024-01-1５",
  };
  for (const char* text : cases) EXPECT_EQ(parts(text), "none") << text;
}

}  // namespace
}  // namespace core
