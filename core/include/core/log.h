// The named loggers of the libraries, and the one sink their messages go to.
//
// Each component logs through its own logger, "tavren.<component>"
// ("tavren.phase4", "tavren.accepted", "tavren.env_file"): at warning level
// what the user must see, at info and debug what is shown on request. A
// logger made here owns no sink: it writes to the sinks added to it, if any,
// and to the process's one sink, which the application (the driver) installs
// with the level from which messages are shown. Until it does, and in
// a program that never does (the tests), warnings and above reach standard
// error as bare lines and the rest goes nowhere: what the user must see is
// not lost, and nothing else is printed. The lines a user sees begin
// "tavren: " by their own text; no sink adds to a message.
//
// All functions are thread-safe.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

namespace core {

// The logger registered as `name`, made on first use with the shared sink
// and the level set by install_log_sink (warning until then). A logger that
// the application registered under that name before is used as it is. The
// reference stays valid for the life of the process; callers keep it, since
// the look-up takes a lock.
spdlog::logger& named_logger(const std::string& name);

// From now on the messages of every named logger go to `sink` alone, from
// `level` up (for loggers made before and after this call). The sink's own
// pattern decides what a line looks like. Called by the driver once, before
// any library logs.
void install_log_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level);

// Logs `message` at warning level on `log` as one line: control characters
// and bytes that are no UTF-8 escaped (core::printable), so text from outside
// cannot start a line of its own.
void log_warning(spdlog::logger& log, std::string_view message);

}  // namespace core
