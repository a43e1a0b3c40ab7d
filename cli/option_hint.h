// Plain words for the command-line mistakes that CLI11 words for its own
// developers: a mistyped command or option (with the one it most likely
// meant), an option given twice or without its value. Reads only its arguments; any
// thread.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace tavren_cli {

// " (did you mean '--parallel'?)" for the unexpected `args` that mistype an
// option of a subcommand that `app` parsed (each option named once, joined
// by "or"); "" when none does.
std::string did_you_mean(const std::vector<std::string>& args, const CLI::App& app);

// " (did you mean '--help'?)" when `arg` mistypes a long option of `cmd`
// itself; "" when it mistypes none.
std::string did_you_mean_option(const std::string& arg, const CLI::App& cmd);

// " (did you mean 'run'?)" when `word` mistypes one of `commands` (the
// equally near ones joined by "or"); "" when it mistypes none.
std::string did_you_mean_command(const std::string& word, const std::vector<std::string>& commands);

// What is wrong when `e` says that an option of a parsed subcommand was given
// more than once ("--parallel may be given once, not 2 times") or given last
// without its value ("--window-size needs a value"); "" for any other error.
std::string option_count_problem(const CLI::ParseError& e, const CLI::App& app);

}  // namespace tavren_cli
