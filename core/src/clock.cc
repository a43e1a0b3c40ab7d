/*
 * Gives the program its wall-clock and steady-clock readings, and prints a wall time as UTC text
 * in ISO 8601 form. Each reading comes from a process-wide SettableClock, made on first use, which
 * returns the machine clock unless a test has set a replacement source through set_clock or
 * set_steady_clock.
 */
#include "core/clock.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace core {

namespace {

// A clock that tests may replace. Whether a source is set is read without the
// lock, since runs that stamp every record read the clock from many threads.
template <typename Time>
class SettableClock {
 public:
  explicit SettableClock(Time (*machine)()) : machine_(machine) {}

  Time read() {
    // The flag lets a read skip the mutex when no source is set; acquire pairs with the release in
    // set. If the source is cleared between the check and the lock, the inner test fails and the
    // machine clock answers.
    if (has_source_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mu_);
      if (source_) return source_();
    }
    return machine_();
  }

  void set(std::function<Time()> s) {
    std::lock_guard<std::mutex> lock(mu_);
    source_ = std::move(s);
    // Setting an empty function clears the replacement, so later reads go back to the machine
    // clock.
    has_source_.store(static_cast<bool>(source_), std::memory_order_release);
  }

 private:
  Time (*machine_)();
  std::mutex mu_;
  std::atomic<bool> has_source_{false};
  std::function<Time()> source_;
};

TimePoint system_now() {
  // Truncating to microseconds keeps every reading at the precision that time_text prints.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

SteadyTime machine_steady_now() { return std::chrono::steady_clock::now(); }

SettableClock<TimePoint>& wall_source() {
  static SettableClock<TimePoint> clock(system_now);
  return clock;
}

SettableClock<SteadyTime>& steady_source() {
  static SettableClock<SteadyTime> clock(machine_steady_now);
  return clock;
}

}  // namespace

TimePoint now() { return wall_source().read(); }

void set_clock(std::function<TimePoint()> s) { wall_source().set(std::move(s)); }

SteadyTime steady_now() { return steady_source().read(); }

void set_steady_clock(std::function<SteadyTime()> s) { steady_source().set(std::move(s)); }

std::string time_text(TimePoint t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  char buf[40];
  long long us = hms.subseconds().count();
  int n;
  // A whole second prints with no fraction, as 12:00:05Z; 250 microseconds past it prints as
  // 12:00:05.000250Z.
  if (us == 0) {
    n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", int(ymd.year()),
                      unsigned(ymd.month()), unsigned(ymd.day()), (long long)hms.hours().count(),
                      (long long)hms.minutes().count(), (long long)hms.seconds().count());
  } else {
    n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", int(ymd.year()),
                      unsigned(ymd.month()), unsigned(ymd.day()), (long long)hms.hours().count(),
                      (long long)hms.minutes().count(), (long long)hms.seconds().count(), us);
  }
  // snprintf returns a negative count on error, which gives empty text instead of a bad length.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string now_text() { return time_text(now()); }

}  // namespace core
