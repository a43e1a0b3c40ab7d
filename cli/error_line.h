// The one line in which every command of this project reports an error on
// standard error, and the exit codes they share. Call from the main thread.
#pragma once

#include <string>
#include <string_view>

namespace tavren_cli {

// A run, or a write (standard output included), failed.
constexpr int kExitFailure = 1;
// The command line is wrong; nothing was run or written.
constexpr int kExitUsage = 2;

// Writes "PROGRAM: error: MESSAGE" on standard error, with the text from
// outside in MESSAGE (paths, arguments) escaped as every line of the project
// shows it (core::printable); a usage error (kExitUsage) ends with the help
// that covers it: "; see tavren run --help" for `command` "run", "; see
// tavren --help" for none. Gives `code`.
int report_error(std::string_view program, std::string_view message, int code, std::string_view command = {});

// `word` as a POSIX shell reads it back, for a command that an error line
// advises: as it is where it holds only characters no shell treats
// specially, else in single quotes, each single quote in it written '\''.
std::string shell_word(std::string_view word);

}  // namespace tavren_cli
