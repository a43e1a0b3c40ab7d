// The time-bucket rule of discovery, and the event-time rule that phase 4
// offers under its own name.
#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "core/iso_time.h"
#include "core/record.h"
#include "sondrel/sondrel.h"
#include "workdir/event_time.h"
#include "workdir/record_rules.h"

namespace sondrel {

namespace {

// ---------------------------------------------------------------------------
// Local time.

// The zone of the TZ setting as the C library reads it (":" prefix allowed, a
// path under a zoneinfo folder, "" or an unknown name meaning UTC), else the
// machine's zone. nullptr stands for UTC. Cached per thread for the TZ text.
const date::time_zone* local_zone() {
  thread_local bool cached = false;
  thread_local bool cached_unset = false;
  thread_local std::string cached_tz;
  thread_local const date::time_zone* zone = nullptr;

  const char* env = std::getenv("TZ");
  if (cached && (env == nullptr ? cached_unset : (!cached_unset && cached_tz == env))) return zone;

  zone = nullptr;
  try {
    if (env == nullptr) {
      zone = date::current_zone();
    } else {
      std::string_view name = env;
      if (!name.empty() && name.front() == ':') name.remove_prefix(1);
      if (auto at = name.rfind("zoneinfo/"); !name.empty() && name.front() == '/' && at != std::string_view::npos)
        name.remove_prefix(at + 9);
      if (!name.empty()) zone = date::locate_zone(name);
    }
  } catch (const std::exception&) {
    zone = nullptr;
  }
  cached = true;
  cached_unset = env == nullptr;
  cached_tz = env == nullptr ? std::string() : std::string(env);
  return zone;
}

// ---------------------------------------------------------------------------
// Seconds and the bucket.

// us / 10^6 rounded once to the nearest double (ties to even). Below 2^53 the
// plain division is that; beyond, the integer itself is not a double, so the
// quotient is rounded from its exact scaled form.
double micros_to_seconds(std::int64_t us) {
  constexpr std::int64_t kExact = std::int64_t(1) << 53;
  if (us >= -kExact && us <= kExact) return static_cast<double>(us) / 1e6;
  const bool negative = us < 0;
  const unsigned __int128 n = negative ? static_cast<unsigned __int128>(-static_cast<__int128>(us))
                                       : static_cast<unsigned __int128>(us);
  const unsigned __int128 million = 1000000;
  int p = 0;  // 2^p * 10^6 <= n < 2^(p+1) * 10^6
  while ((million << (p + 1)) <= n) ++p;
  const unsigned __int128 scaled = n << (52 - p);  // the quotient times 2^(52-p) lies in [2^52, 2^53)
  unsigned __int128 q = scaled / million;
  const unsigned __int128 r = scaled % million;
  if (r > million / 2 || (r == million / 2 && (q & 1) != 0)) ++q;
  const double v = std::ldexp(static_cast<double>(q), p - 52);
  return negative ? -v : v;
}

// Floor division of reals, exact where floor(a / b) is not: the quotient of
// the rounded division can land on a whole number that the exact one stays
// below.
double floor_div(double a, double b) {
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
  if (div == 0.0) return std::copysign(0.0, a / b);
  double result = std::floor(div);
  if (div - result > 0.5) result += 1.0;
  return result;
}

}  // namespace

core::json Sondrel::_extract_event_timestamp(const core::json& ev) {
  // An event given alone is refused by the table of event keys, as every
  // reader of event files refuses one.
  core::as_map(ev, "event");
  workdir::check_record(workdir::EVENT_RULES, ev);
  return workdir::event_time(ev);
}

std::optional<std::int64_t> Sondrel::_time_bucket(std::string_view iso_ts, std::int64_t window_hours) {
  const std::optional<core::IsoTime> t = core::read_iso_time(iso_ts);
  if (!t || t->year < 1) return std::nullopt;

  using namespace std::chrono;
  const date::local_days day{date::year(t->year) / t->month / t->day};
  const date::local_seconds local = day + hours(t->hour) + minutes(t->minute) + seconds(t->second);

  double epoch_seconds;
  if (t->zone != core::IsoTime::Zone::kNone) {
    // "Z" is the offset +00:00.
    const std::int64_t whole = (local.time_since_epoch() - minutes(t->offset_minutes)).count();
    epoch_seconds = micros_to_seconds(whole * 1000000 + t->micros);
  } else {
    seconds offset{0};
    if (const date::time_zone* zone = local_zone()) {
      // In a skipped or repeated hour the offset in force before the change
      // applies (a repeated hour reads as its first occurrence).
      offset = zone->get_info(local).first.offset;
    }
    const std::int64_t whole = (local.time_since_epoch() - offset).count();
    epoch_seconds = static_cast<double>(whole) + t->micros / 1e6;
  }

  if (window_hours == 0) throw core::Error("time bucket: a window of 0 hours divides by zero");
  const double epoch_hours = epoch_seconds / 3600;
  return static_cast<std::int64_t>(floor_div(epoch_hours, static_cast<double>(window_hours)));
}

}  // namespace sondrel
