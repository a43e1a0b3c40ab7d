#include "core/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace core {
namespace {

// Without an installed sink (a library used on its own, as here) a warning
// still reaches standard error as the bare line, escaped to stay one line;
// nothing below warning does, even from a logger whose level a test lowered.
TEST(Log, WithoutASinkWarningsReachStandardErrorAsBareLines) {
  spdlog::logger& log = named_logger("tavren.test_unsunk");
  EXPECT_EQ(&named_logger("tavren.test_unsunk"), &log);
  EXPECT_EQ(spdlog::get("tavren.test_unsunk").get(), &log);
  EXPECT_TRUE(log.sinks().empty());  // the process's one sink is not the logger's
  ::testing::internal::CaptureStderr();
  log_warning(log, "tavren: file \"a\nb\x1b[2J\": ignored");
  log.info("an info note");
  const spdlog::level::level_enum level = log.level();
  log.set_level(spdlog::level::debug);
  log.debug("a debug note");
  log.info("another info note");
  log.set_level(level);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tavren: file \"a\\nb\\x1b[2J\": ignored\n");
}

// An application that sets up a logger of a library's name first keeps it.
TEST(Log, ALoggerTheApplicationRegisteredIsUsedAsItIs) {
  std::ostringstream seen;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(seen);
  sink->set_pattern("%l %v");
  auto own = std::make_shared<spdlog::logger>("tavren.test_own", sink);
  own->set_level(spdlog::level::info);
  spdlog::register_logger(own);
  ASSERT_EQ(&named_logger("tavren.test_own"), own.get());
  ::testing::internal::CaptureStderr();
  log_warning(*own, "careful");
  own->info("noted");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(seen.str(), "warning careful\ninfo noted\n");
  spdlog::drop("tavren.test_own");
}

// The sink the driver installs takes the messages of loggers made before and
// after it, from its level up, and the bare standard-error lines stop. Run in
// a child process: the installed sink stays for the rest of the process.
TEST(Log, TheInstalledSinkTakesEveryNamedLoggerFromItsLevel) {
  EXPECT_EXIT(
      {
        spdlog::logger& before = named_logger("tavren.test_before");
        std::ostringstream seen;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(seen);
        sink->set_pattern("%l %v");
        install_log_sink(sink, spdlog::level::info);
        spdlog::logger& after = named_logger("tavren.test_after");
        log_warning(before, "w1");
        before.info("i1");
        before.debug("d1");
        after.info("i2");
        after.debug("d2");
        std::_Exit(seen.str() == "warning w1\ninfo i1\ninfo i2\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace core
