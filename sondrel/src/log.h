// The component's one logger, "tavren.phase4". The component gives it no
// level, sink or format: an application that wants its messages registers a
// logger of that name first, or adds sinks to this one and sets its level.
#pragma once

#include <fmt/printf.h>
#include <spdlog/logger.h>

namespace sondrel {

inline constexpr const char* kLoggerName = "tavren.phase4";

// The logger registered under kLoggerName, created (without sinks, with the
// registry's defaults) on first use. Thread-safe.
spdlog::logger& phase4_log();

// Logs a printf-style message at `level`, formatting it only when the logger
// takes that level (numbers as C's printf writes them, correctly rounded).
template <typename... Args>
void log_printf(spdlog::level::level_enum level, const char* format, const Args&... args) {
  spdlog::logger& log = phase4_log();
  if (log.should_log(level)) log.log(level, fmt::sprintf(format, args...));
}

}  // namespace sondrel
