#include "log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace sondrel {
namespace {

// Attaches a sink of its own to the phase-4 logger for one test.
class CapturedLog {
 public:
  explicit CapturedLog(spdlog::level::level_enum level)
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(out_)), old_level_(phase4_log().level()) {
    sink_->set_pattern("%l %v");
    phase4_log().sinks().push_back(sink_);
    phase4_log().set_level(level);
  }
  ~CapturedLog() {
    auto& sinks = phase4_log().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    phase4_log().set_level(old_level_);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
  spdlog::level::level_enum old_level_;
};

TEST(Phase4Log, PrintfStyleMessagesAtTheTakenLevels) {
  EXPECT_EQ(spdlog::get(kLoggerName).get(), &phase4_log());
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
