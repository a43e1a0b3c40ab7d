// Runs the built tavren-gen as a user would: what it writes, what it says, and
// that a refused command line writes nothing, not even where it runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/file_read.h"
#include "tavren_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tavren_test::Child;
using tavren_test::ChildOptions;
using tavren_test::Outcome;

class GeneratorCommandTest : public tavren_test::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_);
    fs::create_directories(here_);
  }

  // tavren-gen with `args`, run in the folder here_.
  Outcome gen(const std::vector<std::string>& args, const ChildOptions& options = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", here_.string(), TAVREN_GEN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv, scratch_, options).wait();
  }

  // File name -> bytes of the event files in `dir`.
  static std::map<std::string, std::string> events_of(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir / "events")) {
      files[entry.path().filename().string()] = core::read_file(entry.path());
    }
    return files;
  }

  fs::path scratch_ = dir_ / "scratch";
  fs::path here_ = dir_ / "here";  // where the command runs
};

// A command line that is wrong is exit code 2, one line with the usual
// ending, and nothing written: numbers are whole decimal numbers within
// their range, never wrapped, clamped or read as octal or hexadecimal; an
// unknown option is named as given, with the one it seems to mean, before a
// DIR it leaves missing; what the line quotes of the command line is escaped.
TEST_F(GeneratorCommandTest, AWrongCommandLineWritesNothing) {
  const std::string out = (dir_ / "out").string();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{""}, "DIR is an empty path (give the work directory, such as . for this folder)"},
      {{out, "--commits", "-1"}, "--commits: '-1' is not a whole number from 0 to 2147483647"},
      {{out, "--commits", "2147483648"}, "--commits: '2147483648' is not a whole number from 0 to 2147483647"},
      {{out, "--commits", "0x10"}, "--commits: '0x10' is not a whole number from 0 to 2147483647"},
      {{out, "--seed", "-1"}, "--seed: '-1' is not a whole number from 0 to 18446744073709551615"},
      {{out, "--seed", "18446744073709551616"},
       "--seed: '18446744073709551616' is not a whole number from 0 to 18446744073709551615"},
      {{out, "--seed", "1e3"}, "--seed: '1e3' is not a whole number from 0 to 18446744073709551615"},
      {{out, "--event-detail", "short"}, "--event-detail: 'short' is not full or brief"},
      {{}, "DIR is required"},
      {{out, "--comits", "5"}, "unexpected arguments '--comits' '5' (did you mean '--commits'?)"},
      {{out, "--sed=5", "--no-drift"},
       "unexpected arguments '--sed=5' '--no-drift' (did you mean '--seed' or '--no-drifts'?)"},
      {{"--comits"}, "unexpected argument '--comits' (did you mean '--commits'?)"},
      {{out, "--fast"}, "unexpected argument '--fast'"},
      {{out, "more"}, "unexpected argument 'more'"},
      {{out, "--commits", "1", "--commits", "2"}, "--commits may be given once, not 2 times"},
      {{out, "--no-drifts", "--no-drifts"}, "--no-drifts may be given once, not 2 times"},
      {{out, "--no-drifts=1"}, "--no-drifts takes no value"},
      {{out, "--no-drifts=true"}, "--no-drifts takes no value"},
      {{out, "--no-drifts="}, "--no-drifts takes no value"},
      {{out, "--seed"}, "--seed needs a value"},
      {{out, "--commits", "1\x1b]0;x\a"}, "--commits: '1\\x1b]0;x\\x07' is not a whole number from 0 to 2147483647"},
      {{out, "--\xff"}, "unexpected argument '--\\xff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome o = gen(c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "tavren-gen: error: " + c.err + "; see tavren-gen --help\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::is_empty(here_));
  }
}

TEST_F(GeneratorCommandTest, WritesTheHistoryAndSaysWhere) {
  const fs::path ten = dir_ / "ten";
  Outcome o = gen({ten.string(), "--commits", "3", "--seed", "10"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::map<std::string, std::string> files = events_of(ten);
  std::size_t bytes = 0;
  for (const auto& [name, text] : files) bytes += text.size();
  EXPECT_EQ(o.out, std::to_string(files.size()) + " events, " + std::to_string(bytes) + " bytes written to " +
                       ten.string() + "/events\n");

  // Decimal, whatever its leading zeros: the same seed, the same files.
  o = gen({(dir_ / "ten-again").string(), "--commits", "3", "--seed", "010"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(events_of(dir_ / "ten-again"), files);

  o = gen({(dir_ / "largest").string(), "--commits", "1", "--seed", "18446744073709551615"});
  EXPECT_EQ(o.code, 0) << o.err;
}

// Every path in its lines shows as tavren shows text from outside: control
// characters and bytes that are not UTF-8 escaped, so that a name cannot act
// on the terminal or forge a line. The folder itself gets the name as given.
TEST_F(GeneratorCommandTest, PathsInItsLinesAreEscaped) {
  const std::string name = "odd\nname\x1b[2J\xff";
  const fs::path odd = dir_ / name;
  Outcome o = gen({odd.string(), "--commits", "1"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::is_directory(odd / "events"));
  const std::string shown = (dir_ / "odd\\nname\\x1b[2J\\xff").string();
  const std::string prefix = " bytes written to " + shown + "/events\n";
  ASSERT_GE(o.out.size(), prefix.size());
  EXPECT_EQ(o.out.substr(o.out.size() - prefix.size()), prefix) << o.out;

  const fs::path file = dir_ / ("file\r" + std::string("\xfe"));
  std::ofstream(file) << "x";
  o = gen({file.string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "tavren-gen: error: " + (dir_ / "file\\r\\xfe").string() + " is not a folder\n");
}

// --version (-V) prints the version set in the build, as tavren's does, and
// before anything else is read: no DIR is needed and none is written.
TEST_F(GeneratorCommandTest, VersionIsTheOneSetInTheBuild) {
  const fs::path out = dir_ / "out";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-V"}, {out.string(), "--commits", "3", "--version"}}) {
    SCOPED_TRACE(args.back());
    const Outcome o = gen(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, std::string("tavren-gen ") + TAVREN_VERSION + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(out));
  }
}

// Writing that fails is exit code 1 and one line that says why: a DIR that
// is no folder, and a standard output that cannot take the report (a full
// device, a reader that went away) rather than exit code 0 or an end by
// SIGPIPE.
TEST_F(GeneratorCommandTest, WhatCannotBeWrittenIsAnError) {
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  Outcome o = gen({file.string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "tavren-gen: error: " + file.string() + " is not a folder\n");

  const fs::path events_file = dir_ / "work";
  fs::create_directories(events_file);
  std::ofstream(events_file / "events") << "x";
  o = gen({events_file.string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "tavren-gen: error: " + (events_file / "events").string() + " is not a folder\n");

  o = gen({(file / "under").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "tavren-gen: error: cannot create folder " + (file / "under" / "events").string() +
                       ": Not a directory\n");

  ChildOptions gone;
  gone.stdout_reader_gone = true;
  ChildOptions full;
  if (fs::exists("/dev/full")) full.stdout_path = "/dev/full";
  const struct {
    const char* name;
    ChildOptions options;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"a reader that went away", gone, {(dir_ / "a").string(), "--commits", "1"},
       "cannot write standard output: Broken pipe"},
      {"the help to a reader that went away", gone, {"--help"}, "cannot write standard output: Broken pipe"},
      {"a full device", full, {(dir_ / "b").string(), "--commits", "1"},
       "cannot write standard output: No space left on device"},
      {"the help to a full device", full, {"--help"}, "cannot write standard output: No space left on device"},
      {"the version to a reader that went away", gone, {"--version"}, "cannot write standard output: Broken pipe"},
      {"the version to a full device", full, {"-V"}, "cannot write standard output: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.options.stdout_reader_gone && !c.options.stdout_path) continue;  // no /dev/full here
    o = gen(c.args, c.options);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "tavren-gen: error: " + c.err + "\n");
  }
}

}  // namespace
