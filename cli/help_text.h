// The texts that `tavren --help` and `tavren COMMAND --help` print below the
// options: what a command writes, its exit codes and the environment settings
// it reads. Plain constants; any thread may call these.
#pragma once

#include <string>

namespace tavren_cli {

// The footer of `tavren --help`.
std::string main_help_footer();

// The footer of `tavren COMMAND --help`; empty for a name that is no command.
std::string command_help_footer(const std::string& command);

}  // namespace tavren_cli
