#include "log.h"

#include <spdlog/spdlog.h>

#include <memory>

namespace sondrel {

spdlog::logger& phase4_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get(kLoggerName)) return existing;
    auto created = std::make_shared<spdlog::logger>(kLoggerName);
    try {
      spdlog::initialize_logger(created);
    } catch (const spdlog::spdlog_ex&) {
      // Registered by another thread between the look-up and now.
      if (auto existing = spdlog::get(kLoggerName)) return existing;
      throw;
    }
    return created;
  }();
  return *logger;
}

}  // namespace sondrel
