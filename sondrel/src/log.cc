/*
 * Hands out the component's logger, looked up once among core's named loggers.
 */
#include "log.h"

#include "core/log.h"

namespace sondrel {

spdlog::logger& phase4_log() {
  // A function-local static, so the lookup runs only on the first call, and its initialisation is
  // thread-safe.
  static spdlog::logger& log = core::named_logger(kLoggerName);
  return log;
}

}  // namespace sondrel
