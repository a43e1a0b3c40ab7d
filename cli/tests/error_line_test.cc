// The command an error line advises names the work directory as a shell
// reads it back, whatever bytes its name holds.

#include "error_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// What /bin/sh makes of `word` as the one argument of a command.
std::string as_sh_reads(const std::string& word) {
  const std::string command = "printf %s " + word;
  FILE* sh = ::popen(command.c_str(), "r");
  if (sh == nullptr) return "(no shell)";
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, sh)) > 0;) out.append(buffer, n);
  ::pclose(sh);
  return out;
}

TEST(ShellWord, AShellReadsBackEveryName) {
  const struct {
    std::string name;
    std::string word;  // "" where only the shell's reading is checked
  } cases[] = {
      {"work/dir-1_a.b,c:d@e%f+g=h", "work/dir-1_a.b,c:d@e%f+g=h"},
      {"my work", "'my work'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$HOME and ${x}", "'$HOME and ${x}'"},
      {"a\"b\\c`d`", ""},
      {"*?[a]~!#;&|<>(){}", ""},
      {"-n", ""},
      {"line\nbreak\ttab", ""},
      {"caf\xc3\xa9 \xff", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string word = tavren_cli::shell_word(c.name);
    if (!c.word.empty()) EXPECT_EQ(word, c.word);
    EXPECT_EQ(as_sh_reads(word), c.name);
  }
}

}  // namespace
