// Plain words for the command-line mistakes that CLI11 words for its own
// developers: a mistyped command or option (with the one it most likely
// meant), an option given twice or without its value. Every command of the
// project (tavren and its subcommands, tavren-gen) words them so. Reads only
// its arguments; any thread.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace tavren_cli {

// What is wrong with `arg` ("-v", "-vv", "--scope=x", "--paral"), an option
// given before any command of `app`, in one line: where it belongs when it
// is an option of a command ("option '-v' before the command: a command's
// options go after it (tavren run -v ...)"), the option of `app` itself that
// it mistypes or begins ("unknown option '--hepl' before the command (did
// you mean '--help'?)"), else the option of a command that it mistypes or
// begins, and where that belongs ("unknown option '--paral' before the
// command (did you mean '--parallel'?): a command's options go after it
// (tavren run --parallel ...)"). The command is `named`, the one the line
// names after it, when that takes the option, else the first that does; ""
// when `arg` means no option at all.
std::string option_before_command(const std::string& arg, const CLI::App& app, const std::string& named);

// " (did you mean 'run'?)" when `word` mistypes one of `commands` (the
// equally near ones joined by "or"); "" when it mistypes none.
std::string did_you_mean_command(const std::string& word, const std::vector<std::string>& commands);

// Parses `args`, the command line after the program's name, as app.parse
// does, with two mends. An option given an empty value ("--scope=") takes
// that value, where CLI11 would take the next argument for it: "--scope=
// --scope=x" is the option given twice. And a value given to a flag that
// takes none (set so by disable_flag_override) is refused as CLI11 refuses
// "--no-drifts=1" (usage_problem says "--no-drifts takes no value"): CLI11
// itself lets "--no-drifts=" and "--no-drifts=true" pass as the flag alone.
// Throws what app.parse throws.
void parse_command_line(CLI::App& app, const std::vector<std::string>& args);

// What is wrong with a command line that `app` refused with `e`, in one line
// (without the program's or the command's name). First the arguments that
// `app`, or the subcommand it parsed, could not place, in the order given and
// with the options they seem to mistype or begin ("unexpected arguments
// '--paralel' '2' (did you mean '--parallel'?)", "'--prev' (did you mean
// '--previous'?)"), whatever else is wrong: a mistyped
// option is why a DIR or a required option seems missing. Then an option
// given more than once, whatever its values ("--parallel may be given once,
// not 2 times"), or last without its value ("--window-size needs a value");
// else CLI11's own words ("DIR is required").
std::string usage_problem(const CLI::ParseError& e, const CLI::App& app);

}  // namespace tavren_cli
