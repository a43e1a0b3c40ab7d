#include "log.h"

#include <gtest/gtest.h>

#include "captured_log.h"

namespace sondrel {
namespace {

using testing_support::CapturedLog;

TEST(Phase4Log, PrintfStyleMessagesAtTheTakenLevels) {
  // Made on first use: first the log, then the look-up by name.
  const spdlog::logger* made = &phase4_log();
  EXPECT_EQ(spdlog::get(kLoggerName).get(), made);
  {
    CapturedLog log(spdlog::level::debug);
    log_printf(spdlog::level::debug, "Pearson returned 0.0: constant series (sx=%.4f, sy=%.4f, n=%d)", 0.125, 2.675,
               7);
    log_printf(spdlog::level::info, "Co-occurrence: skipped %d degenerate signals (of %d total)", 3, 10);
    log_printf(spdlog::level::debug, "rounding %.2f %.2f %.2f", 0.125, 0.375, 2.675);
    EXPECT_EQ(log.text(),
              "debug Pearson returned 0.0: constant series (sx=0.1250, sy=2.6750, n=7)\n"
              "info Co-occurrence: skipped 3 degenerate signals (of 10 total)\n"
              "debug rounding 0.12 0.38 2.67\n");
  }
  {
    CapturedLog log(spdlog::level::info);
    log_printf(spdlog::level::debug, "not taken %d", 1);
    EXPECT_EQ(log.text(), "");
  }
}

}  // namespace
}  // namespace sondrel
