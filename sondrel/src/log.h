// The component's one logger, "tavren.phase4". The component gives it no
// level, sink or format: an application that wants its messages registers a
// logger of that name first, or adds sinks to this one and sets its level.
#pragma once

#include <spdlog/logger.h>

namespace sondrel {

inline constexpr const char* kLoggerName = "tavren.phase4";

// The logger registered under kLoggerName, created (without sinks, with the
// registry's defaults) on first use. Thread-safe.
spdlog::logger& phase4_log();

}  // namespace sondrel
