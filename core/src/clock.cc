#include "core/clock.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace core {

namespace {
std::mutex clock_mu;
// Whether a source is set: the system clock is read without the lock, since
// runs that stamp every record read it from many threads.
std::atomic<bool> has_source{false};
std::function<TimePoint()>& source() {
  static std::function<TimePoint()> s;
  return s;
}
}  // namespace

TimePoint now() {
  if (has_source.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(clock_mu);
    if (source()) return source()();
  }
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void set_clock(std::function<TimePoint()> s) {
  std::lock_guard<std::mutex> lock(clock_mu);
  source() = std::move(s);
  has_source.store(static_cast<bool>(source()), std::memory_order_release);
}

std::string time_text(TimePoint t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  char buf[40];
  long long us = hms.subseconds().count();
  int n;
  if (us == 0) {
    n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", int(ymd.year()),
                      unsigned(ymd.month()), unsigned(ymd.day()), (long long)hms.hours().count(),
                      (long long)hms.minutes().count(), (long long)hms.seconds().count());
  } else {
    n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", int(ymd.year()),
                      unsigned(ymd.month()), unsigned(ymd.day()), (long long)hms.hours().count(),
                      (long long)hms.minutes().count(), (long long)hms.seconds().count(), us);
  }
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string now_text() { return time_text(now()); }

}  // namespace core
