#include "core/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/printable.h"

namespace core {

namespace {

// A named logger owns no sink: what it takes goes to the sinks someone added
// to it (a test's, say) and to the process's one sink, which the application
// chooses.
class NamedLogger final : public spdlog::logger {
 public:
  NamedLogger(std::string name, std::shared_ptr<spdlog::sinks::sink> shared)
      : spdlog::logger(std::move(name)), shared_(std::move(shared)) {}

  std::shared_ptr<spdlog::logger> clone(std::string name) override {
    auto copy = std::make_shared<NamedLogger>(*this);
    copy->name_ = std::move(name);
    return copy;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::logger::sink_it_(msg);
    if (!shared_->should_log(msg.level)) return;
    try {
      shared_->log(msg);
    } catch (const std::exception& e) {
      err_handler_(e.what());
    }
  }
  void flush_() override {
    spdlog::logger::flush_();
    shared_->flush();
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> shared_;
};

struct Logging {
  Logging() {
    // Until the application installs its sink: what the user must see, bare.
    auto fallback = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    fallback->set_pattern("%v");
    fallback->set_level(spdlog::level::warn);
    shared->add_sink(std::move(fallback));
  }

  std::mutex mu;
  const std::shared_ptr<spdlog::sinks::dist_sink_mt> shared = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::warn;
  std::vector<std::shared_ptr<NamedLogger>> made;  // their level follows install_log_sink
  std::vector<std::shared_ptr<spdlog::logger>> kept;  // the application's: used as they are
};

// Never destroyed: a library may log while the process ends.
Logging& logging() {
  static Logging* const state = new Logging;
  return *state;
}

}  // namespace

spdlog::logger& named_logger(const std::string& name) {
  Logging& l = logging();
  std::lock_guard lock(l.mu);
  for (const auto& log : l.made) {
    if (log->name() == name) return *log;
  }
  for (const auto& log : l.kept) {
    if (log->name() == name) return *log;
  }
  if (auto existing = spdlog::get(name)) {
    l.kept.push_back(existing);
    return *existing;
  }
  // Registered, not initialised: the registry's initialisation would set its
  // level and pattern.
  auto log = std::make_shared<NamedLogger>(name, l.shared);
  log->set_level(l.level);
  try {
    spdlog::register_logger(log);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by the application between the look-up and now.
    if (auto existing = spdlog::get(name)) {
      l.kept.push_back(existing);
      return *existing;
    }
    throw;
  }
  l.made.push_back(log);
  return *log;
}

void install_log_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level) {
  Logging& l = logging();
  std::lock_guard lock(l.mu);
  l.shared->set_sinks({std::move(sink)});
  l.level = level;
  for (const auto& log : l.made) log->set_level(level);
}

void log_warning(spdlog::logger& log, std::string_view message) {
  if (!log.should_log(spdlog::level::warn)) return;
  const std::string line = printable(message);
  log.log(spdlog::level::warn, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace core
