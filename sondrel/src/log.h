// The component's one logger, "tavren.phase4". The component gives it no
// level, sink or format: it is one of core's named loggers (core/log.h), whose
// sink and level the application chooses; an application may also register a
// logger of that name first, which is then used as it is.
#pragma once

#include <fmt/printf.h>
#include <spdlog/logger.h>

namespace sondrel {

inline constexpr const char* kLoggerName = "tavren.phase4";

// The logger registered under kLoggerName (core::named_logger), made on first
// use. Thread-safe.
spdlog::logger& phase4_log();

// Logs a printf-style message at `level`, formatting it only when the logger
// takes that level (numbers as C's printf writes them, correctly rounded).
template <typename... Args>
void log_printf(spdlog::level::level_enum level, const char* format, const Args&... args) {
  spdlog::logger& log = phase4_log();
  if (log.should_log(level)) log.log(level, fmt::sprintf(format, args...));
}

}  // namespace sondrel
