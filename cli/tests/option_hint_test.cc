// The words for a wrong command line, on the two shapes of command the
// project has: options of the program itself (tavren-gen) and options of the
// subcommand it names (tavren run). Each case parses a command line that CLI11
// refuses and checks the one problem said of it.

#include "option_hint.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "whole_number.h"

namespace {

// A program with options of its own, as tavren-gen.
struct FlatCommand {
  FlatCommand() {
    app.add_option("DIR", dir)->type_name("")->required();
    app.add_option("--commits", commits)->transform(tavren_cli::whole_number(0, INT_MAX));
    app.add_option("--seed", seed)->transform(tavren_cli::whole_number(0, INT_MAX));
    app.add_flag("--no-drifts", no_drifts)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
  }
  CLI::App app{"flat", "gen"};
  std::string dir;
  int commits = 0;
  int seed = 0;
  bool no_drifts = false;
};

// A program whose options belong to its subcommands, as tavren.
struct CommandsCommand {
  CommandsCommand() {
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", "1");
    for (const char* name : {"run", "phase3"}) {
      CLI::App* sub = app.add_subcommand(name);
      sub->add_option("DIR", dir)->type_name("")->required();
      sub->add_flag("-v,--verbose", verbosity);
      if (std::string(name) == "run") {
        sub->add_option("--parallel", parallel)->type_name("N")->transform(tavren_cli::whole_number(1, 256));
        sub->add_option("--scope", scope)->type_name("S");
      }
    }
  }
  CLI::App app{"commands", "driver"};
  std::string dir, scope;
  int parallel = 0;
  int verbosity = 0;
};

// The problem said of `args`, or "parsed" when CLI11 took them.
std::string problem_of(CLI::App& app, std::vector<std::string> args) {
  try {
    tavren_cli::parse_command_line(app, args);
  } catch (const CLI::ParseError& e) {
    return tavren_cli::usage_problem(e, app);
  }
  return "parsed";
}

TEST(OptionHintTest, UsageProblemOfAProgramWithOptionsOfItsOwn) {
  const struct {
    std::vector<std::string> args;
    const char* problem;
  } cases[] = {
      {{"d", "--comits", "5"}, "unexpected arguments '--comits' '5' (did you mean '--commits'?)"},
      {{"d", "--comits=5"}, "unexpected argument '--comits=5' (did you mean '--commits'?)"},
      // In the order given, each option it seems to mean named once.
      {{"d", "--comits", "5", "--sed", "2", "--comit", "1"},
       "unexpected arguments '--comits' '5' '--sed' '2' '--comit' '1' (did you mean '--commits' or '--seed'?)"},
      {{"d", "--no-drift"}, "unexpected argument '--no-drift' (did you mean '--no-drifts'?)"},
      {{"d", "--hepl"}, "unexpected argument '--hepl' (did you mean '--help'?)"},
      // No option is near: no guess.
      {{"d", "--fast"}, "unexpected argument '--fast'"},
      {{"d", "e"}, "unexpected argument 'e'"},
      {{"d", "--cmomits"}, "unexpected argument '--cmomits' (did you mean '--commits'?)"},
      // An option cut short is told the options it begins.
      {{"d", "--co", "5"}, "unexpected arguments '--co' '5' (did you mean '--commits'?)"},
      {{"d", "--s=2"}, "unexpected argument '--s=2' (did you mean '--seed'?)"},
      {{"d", "-c", "5"}, "unexpected arguments '-c' '5'"},
      // Named before the DIR that it leaves missing, which is not the mistake.
      {{"--comits"}, "unexpected argument '--comits' (did you mean '--commits'?)"},
      {{"d", "--commits", "1", "--commits", "2"}, "--commits may be given once, not 2 times"},
      // Whatever the values, an empty one included, which takes no other
      // argument for its value.
      {{"d", "--commits=", "--commits=5"}, "--commits may be given once, not 2 times"},
      {{"d", "--commits", "x", "--commits", "5"}, "--commits may be given once, not 2 times"},
      {{"d", "--commits=", "--seed", "2"}, "--commits: '' is not a whole number from 0 to 2147483647"},
      {{"--", "--commits="}, "parsed"},
      {{"d", "--commits"}, "--commits needs a value"},
      {{"d", "--no-drifts", "--no-drifts"}, "--no-drifts may be given once, not 2 times"},
      // Any value, also the flag's own and the empty one, which CLI11 takes
      // for none; after "--" it is no option.
      {{"d", "--no-drifts=1"}, "--no-drifts takes no value"},
      {{"d", "--no-drifts=true"}, "--no-drifts takes no value"},
      {{"d", "--no-drifts="}, "--no-drifts takes no value"},
      {{"d", "--no-drifts"}, "parsed"},
      {{"--", "--no-drifts="}, "parsed"},
      {{}, "DIR is required"},
      {{"d", "--commits", "x"}, "--commits: 'x' is not a whole number from 0 to 2147483647"},
      {{"d", "--commits", "5"}, "parsed"},
  };
  for (const auto& c : cases) {
    FlatCommand command;
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(problem_of(command.app, c.args), c.problem);
  }
}

TEST(OptionHintTest, UsageProblemOfAProgramWithSubcommands) {
  const struct {
    std::vector<std::string> args;
    const char* problem;
  } cases[] = {
      {{"run", "d", "--paralel", "2"}, "unexpected arguments '--paralel' '2' (did you mean '--parallel'?)"},
      {{"run", "d", "--paralel=2", "--scop", "x"},
       "unexpected arguments '--paralel=2' '--scop' 'x' (did you mean '--parallel' or '--scope'?)"},
      {{"run", "--hepl"}, "unexpected argument '--hepl' (did you mean '--help'?)"},
      {{"run", "d", "--par", "2"}, "unexpected arguments '--par' '2' (did you mean '--parallel'?)"},
      // Guessed among the options of the command it was given to only.
      {{"phase3", "d", "--paralel", "2"}, "unexpected arguments '--paralel' '2'"},
      {{"run", "d", "--parallel", "4", "--parallel", "2"}, "--parallel may be given once, not 2 times"},
      {{"run", "d", "--scope=", "--scope=x"}, "--scope may be given once, not 2 times"},
      {{"run", "d", "--parallel", "0", "--parallel", "2"}, "--parallel may be given once, not 2 times"},
      // A flag that counts may be given again.
      {{"run", "d", "-vv", "--parallel=", "--parallel", "2"}, "--parallel may be given once, not 2 times"},
      {{"run", "d", "-v", "-v", "--scope", "x"}, "parsed"},
      // An option of another command is no option here, "=" or not.
      {{"phase3", "d", "--scope="}, "unexpected argument '--scope='"},
      {{"run", "d", "--parallel"}, "--parallel needs a value"},
      {{"run"}, "DIR is required"},
  };
  for (const auto& c : cases) {
    CommandsCommand command;
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(problem_of(command.app, c.args), c.problem);
  }
}

TEST(OptionHintTest, MistypedCommandsAndOptionsBeforeThem) {
  // An option given before the command, and the command the line names
  // after it.
  const struct {
    const char* arg;
    const char* named;
    const char* problem;
  } before[] = {
      // An option of a command: the command named after it when that takes
      // it, else the first that does.
      {"--scope", "run",
       "option '--scope' before the command: a command's options go after it (driver run --scope ...)"},
      {"--parallel=2", "phase3",
       "option '--parallel=2' before the command: a command's options go after it (driver run --parallel=2 ...)"},
      {"-vv", "phase3", "option '-vv' before the command: a command's options go after it (driver phase3 -vv ...)"},
      // The program's own options, mistyped or begun, before a command's.
      {"--verison", "run", "unknown option '--verison' before the command (did you mean '--version'?)"},
      {"--hepl=1", "run", "unknown option '--hepl=1' before the command (did you mean '--help'?)"},
      {"--vers", "run", "unknown option '--vers' before the command (did you mean '--version'?)"},
      // A command's option, mistyped or begun: the option it seems to mean,
      // and where that goes, with the value given.
      {"--paral", "run",
       "unknown option '--paral' before the command (did you mean '--parallel'?): a command's options go after it "
       "(driver run --parallel ...)"},
      {"--paralel=2", "phase3",
       "unknown option '--paralel=2' before the command (did you mean '--parallel'?): a command's options go after "
       "it (driver run --parallel=2 ...)"},
      {"--verbos", "phase3",
       "unknown option '--verbos' before the command (did you mean '--verbose'?): a command's options go after it "
       "(driver phase3 --verbose ...)"},
      {"--frobnicate", "run", ""},
      {"-x", "run", ""},
  };
  for (const auto& c : before) {
    CommandsCommand command;
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(tavren_cli::option_before_command(c.arg, command.app, c.named), c.problem);
  }
  const std::vector<std::string> commands = {"run", "phase2", "phase3"};
  EXPECT_EQ(tavren_cli::did_you_mean_command("rnu", commands), " (did you mean 'run'?)");
  EXPECT_EQ(tavren_cli::did_you_mean_command("phase", commands), " (did you mean 'phase2' or 'phase3'?)");
  EXPECT_EQ(tavren_cli::did_you_mean_command("run", commands), "");
  EXPECT_EQ(tavren_cli::did_you_mean_command("go", commands), "");
}

}  // namespace
