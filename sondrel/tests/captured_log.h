// Captures what the phase-4 logger emits during one scope of a test.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "log.h"

namespace sondrel::testing_support {

// Attaches a sink of its own ("<level> <message>" lines) to the phase-4
// logger and sets its level; both are undone at the end of the scope.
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
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace sondrel::testing_support
