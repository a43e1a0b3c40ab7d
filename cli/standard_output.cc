/*
 * Routes writes to standard output, CLI11's help and version included, through one checked write
 * that throws on failure.
 */
#include "standard_output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <system_error>

namespace tavren_cli {

void ignore_write_signals() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

void write_out(std::string_view text) {
  // Cleared first so that a failure which sets no errno reports 0, not a stale code.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write standard output");
  }
}

int write_help_or_version(const CLI::App& app, const CLI::Success& e) {
  std::ostringstream text;
  // Buffered rather than printed, so that write_out can report a failed write.
  const int code = app.exit(e, text, text);
  write_out(text.str());
  return code;
}

}  // namespace tavren_cli
