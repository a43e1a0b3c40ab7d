// Output as this project's commands write it: a write that fails (a full
// disk, a file-size limit, a reader that went away) is the command's error,
// said in one line, never an output cut short behind exit code 0 nor a silent
// end of the process by a signal. Call from the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <string_view>

namespace tavren_cli {

// Ignores SIGPIPE and SIGXFSZ for the whole process, so that a write to a
// reader that went away, or beyond the file-size limit (ulimit -f), fails
// with EPIPE or EFBIG and is reported like a full disk.
void ignore_write_signals();

// Writes `text` on standard output at once. Throws std::system_error
// ("cannot write standard output: No space left on device") on failure.
void write_out(std::string_view text);

// Writes what CLI11 prints for `e`, the help or the version that `app` was
// asked for, as write_out writes (and fails), and gives its exit code.
int write_help_or_version(const CLI::App& app, const CLI::Success& e);

}  // namespace tavren_cli
