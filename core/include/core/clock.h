// The one clock of the system. Production code reads time only through now();
// tests replace the source with set_clock(). The source is process-wide; set it
// before starting threads that read it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace core {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

TimePoint now();

// Replaces the clock; an empty function restores the system clock.
void set_clock(std::function<TimePoint()> source);

// "2025-01-31T08:05:09.000250Z", or "2025-01-31T08:05:09Z" at a whole second.
std::string time_text(TimePoint t);

// time_text(now()).
std::string now_text();

}  // namespace core
