#include "error_line.h"

#include <cstdio>
#include <string>

#include "core/printable.h"

namespace tavren_cli {

int report_error(std::string_view program, std::string_view message, int code, std::string_view command) {
  std::string line = std::string(program) + ": error: " + core::printable(message);
  if (code == kExitUsage) {
    line += "; see " + std::string(program) + " ";
    if (!command.empty()) line += std::string(command) + " ";
    line += "--help";
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
  return code;
}

}  // namespace tavren_cli
