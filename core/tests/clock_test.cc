/*
 * Checks how time_text writes times, and that the wall clock behind now() and the steady clock
 * behind steady_now() can each be fixed by a function and restored with nullptr, independently of
 * each other.
 */
#include <gtest/gtest.h>

#include "core/clock.h"

namespace core {
namespace {

TEST(Clock, TimeTextAndSettableClock) {
  using namespace std::chrono;
  TimePoint t = sys_days{year{2025} / 1 / 31} + 8h + 5min + 9s + 250us;
  // Six fractional digits appear when there are microseconds and none on a whole second.
  EXPECT_EQ(time_text(t), "2025-01-31T08:05:09.000250Z");
  EXPECT_EQ(time_text(sys_days{year{2025} / 1 / 31} + 8h + 5min + 9s), "2025-01-31T08:05:09Z");
  set_clock([t] { return t; });
  EXPECT_EQ(now_text(), "2025-01-31T08:05:09.000250Z");
  set_clock(nullptr);
  // Passing nullptr brings the real clock back, so the time no longer matches the fixed one.
  EXPECT_NE(now_text(), "2025-01-31T08:05:09.000250Z");
}

// Fixing the time written into outputs leaves the clock of deadlines running,
// and the other way round.
TEST(Clock, TheSteadyClockIsApartFromTheOutputTime) {
  using namespace std::chrono;
  const TimePoint fixed = sys_days{year{2026} / 3 / 2} + 9h;
  set_clock([fixed] { return fixed; });
  const SteadyTime machine = steady_clock::now();
  const SteadyTime before = steady_now();
  EXPECT_GE(before, machine);
  EXPECT_EQ(now(), fixed);

  SteadyTime stand_in = before + hours(1);
  set_steady_clock([&stand_in] { return stand_in; });
  EXPECT_EQ(steady_now(), before + hours(1));
  // The lambda captures by reference and is read on each call, so moving the variable moves the
  // clock.
  stand_in += minutes(5);
  EXPECT_EQ(steady_now(), before + hours(1) + minutes(5));
  EXPECT_EQ(now(), fixed);

  set_steady_clock(nullptr);
  // After the reset the machine's steady clock is read again, which lies before the value an hour
  // ahead.
  EXPECT_LT(steady_now(), before + hours(1));
  EXPECT_GE(steady_now(), before);
  set_clock(nullptr);
}

}  // namespace
}  // namespace core
