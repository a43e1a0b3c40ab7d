/*
 * Builds the one error line a command writes on standard error, and quotes words for a shell
 * command such a line suggests. report_error assembles the whole line before a single fputs, then
 * returns `code` unchanged, so a caller can write `return report_error(...)`.
 */
#include "error_line.h"

#include <algorithm>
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

std::string shell_word(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/' || c == ',' || c == ':' || c == '@' || c == '%' || c == '+' || c == '=';
  };
  // An empty word fails this test and comes out as '', so the shell still reads one argument;
  // "it's" becomes 'it'\''s'.
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace tavren_cli
