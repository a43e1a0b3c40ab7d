#include <gtest/gtest.h>

#include "core/clock.h"

namespace core {
namespace {

TEST(Clock, TimeTextAndSettableClock) {
  using namespace std::chrono;
  TimePoint t = sys_days{year{2025} / 1 / 31} + 8h + 5min + 9s + 250us;
  EXPECT_EQ(time_text(t), "2025-01-31T08:05:09.000250Z");
  EXPECT_EQ(time_text(sys_days{year{2025} / 1 / 31} + 8h + 5min + 9s), "2025-01-31T08:05:09Z");
  set_clock([t] { return t; });
  EXPECT_EQ(now_text(), "2025-01-31T08:05:09.000250Z");
  set_clock(nullptr);
  EXPECT_NE(now_text(), "2025-01-31T08:05:09.000250Z");
}

}  // namespace
}  // namespace core
