#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/errors.h"
#include "sondrel/sondrel.h"

namespace sondrel {
namespace {

using core::json;

// Sets TZ for one test and restores it after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", value, 1);
  }
  ~ScopedTz() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
  }

 private:
  std::optional<std::string> old_;
};

struct BucketCase {
  const char* text;
  std::int64_t window;
  std::optional<std::int64_t> expected;
};

TEST(TimeBucket, UtcTable) {
  ScopedTz tz("UTC");
  const BucketCase cases[] = {
      {"1970-01-01T00:00:00Z", 24, 0},
      {"1970-01-01T23:59:59.999999Z", 24, 0},
      {"1970-01-02T00:00:00+00:00", 24, 1},
      {"1969-12-31T23:59:59Z", 24, -1},
      {"1969-12-31T23:59:59.999999Z", 24, -1},
      {"2024-01-15T10:30:00Z", 24, 19737},
      {"2024-01-15T23:59:59Z", 24, 19737},
      {"2024-01-16T00:00:00Z", 24, 19738},
      {"2024-01-15T10:30:00+05:30", 24, 19737},
      {"2024-01-15T10:30:00Z", 1, 473698},
      {"2024-01-15T10:30:00Z", 6, 78949},
      {"2024-01-15T10:30Z", 1, 473698},
      {"2024-01-15T10:30:00.123Z", 1, 473698},
      {"2024-01-15T10:30:00.1234567Z", 1, 473698},
      {"2024-01-15T23:30:00-01:00", 24, 19738},
      {"2024-01-15", 24, 19737},
      {"2024-01-15T10:30:00.5-08:00", -5, -94742},
      // Far from 1970 the hour count is rounded to a whole number first.
      {"9999-12-31T23:59:59.999999Z", 1, 70389528},
      {"9999-12-31T23:59:59.999999Z", 24, 2932897},
      {"0001-01-01T00:00:00Z", 24, -719162},
      {"0001-01-01T00:00:00.000001Z", 1, -17259888},
      {"", 24, std::nullopt},
      {"yesterday", 24, std::nullopt},
      {"2024-13-01T00:00:00Z", 24, std::nullopt},
      {"2024-02-30", 24, std::nullopt},
      {"2023-02-29", 24, std::nullopt},
      {"2024-01-15T24:00:00Z", 24, std::nullopt},
      {"2024-01-15T10:60:00Z", 24, std::nullopt},
      {"2024-01-15T10:30:60Z", 24, std::nullopt},
      {"0000-01-01T00:00:00Z", 24, std::nullopt},
      {"2024-01-15T10:30:00+24:00", 24, std::nullopt},
      {"2024-01-15T10:30:00.Z", 24, std::nullopt},
      {"2024-01-15 10:30:00Z", 24, std::nullopt},
      {"2024-01-15T10:30:00ZZ", 24, std::nullopt},
      {"2024-1-15", 24, std::nullopt},
      {"2024-01-15T10:30:00+0530", 24, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sondrel::_time_bucket(c.text, c.window), c.expected) << c.text << " / " << c.window;
  }
}

TEST(TimeBucket, TimeWithoutOffsetReadsInTheLocalZone) {
  {
    ScopedTz tz("Asia/Kolkata");  // +05:30, so local midnight is 18:30 UTC the day before
    EXPECT_EQ(Sondrel::_time_bucket("2024-01-15", 24), 19736);
    EXPECT_EQ(Sondrel::_time_bucket("2024-01-15T03:00", 1), 473685);
    EXPECT_EQ(Sondrel::_time_bucket("2024-01-15T03:00:00Z", 1), 473691);  // offsets ignore the zone
  }
  {
    ScopedTz tz("America/New_York");
    // A skipped hour and a repeated hour both read with the offset before the change.
    EXPECT_EQ(Sondrel::_time_bucket("2024-03-10T02:30:00", 1), 475015);
    EXPECT_EQ(Sondrel::_time_bucket("2024-11-03T01:30:00", 1), 480725);
  }
  {
    ScopedTz tz(":UTC");
    EXPECT_EQ(Sondrel::_time_bucket("2024-01-15", 24), 19737);
  }
}

TEST(TimeBucket, WindowOfZeroIsAnError) {
  ScopedTz tz("UTC");
  EXPECT_THROW(Sondrel::_time_bucket("2024-01-15T10:30:00Z", 0), core::Error);
  // A text that does not parse never reaches the division.
  EXPECT_EQ(Sondrel::_time_bucket("nope", 0), std::nullopt);
}

// The event-time rule as phase 4 offers it, given an event alone: the time
// of an event the table of event keys passes, and that table's refusal of any
// other, whatever key it names.
TEST(EventTimestamp, TakesWhatTheTableOfEventKeysTakes) {
  const struct {
    const char* event;
    const char* result;  // the time as JSON, or the error
  } cases[] = {
      {R"({"source_type": "git", "observed_at": "o", "payload": {"committed_at": "", "authored_at": "a"}})",
       R"("a")"},
      {R"({"source_type": "github_actions", "observed_at": "o", "payload": {}})", R"("o")"},
      {R"({"source_type": "git", "payload": {"committed_at": 1700000000}})",
       "payload.committed_at must be a text, not number"},
      {R"({"source_type": "github_actions", "payload": {"timing": null}})", "payload.timing is null, not a map"},
      {R"({"source_type": "git", "observed_at": null})", "observed_at must be a text, not null"},
      {R"({"event_id": 5, "observed_at": "o"})", "event_id must be a text, not number"},
      {R"([1])", "event must be a map, not array"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = Sondrel::_extract_event_timestamp(json::parse(c.event)).dump();
    } catch (const core::TypeError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.event;
  }
}

}  // namespace
}  // namespace sondrel
