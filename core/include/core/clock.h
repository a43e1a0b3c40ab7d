// The system's two clocks. now() is the time written into outputs: the driver
// may fix it (SOURCE_DATE_EPOCH) so that the same inputs give the same bytes,
// and tests set it with set_clock(). steady_now() measures how long things
// take, for deadlines and time limits: nothing that fixes now() touches it, so
// a limit runs out however the output time is set; tests replace it with
// set_steady_clock(). Production code reads time only through these two. Each
// source is process-wide; set it before starting threads that read it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace core {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

TimePoint now();

// Replaces the clock; an empty function restores the system clock.
void set_clock(std::function<TimePoint()> source);

SteadyTime steady_now();

// Replaces the steady clock; an empty function restores the machine's.
void set_steady_clock(std::function<SteadyTime()> source);

// "2025-01-31T08:05:09.000250Z", or "2025-01-31T08:05:09Z" at a whole second.
std::string time_text(TimePoint t);

// time_text(now()).
std::string now_text();

}  // namespace core
