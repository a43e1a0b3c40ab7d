#include "option_hint.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavren_cli {

namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn
// `a` into `b`.
std::size_t typo_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The candidates nearest to `word` that it seems to mistype, in their order:
// at most two edits, and fewer than 1/`parts` of the candidate's length, so
// that a word of its own is not taken for a typo. None when `word` is one of
// them, or the nearest are not near enough.
std::vector<std::string> nearest_words(const std::string& word, const std::vector<std::string>& candidates,
                                       std::size_t parts) {
  std::vector<std::size_t> distances;
  std::size_t least = SIZE_MAX;
  for (const std::string& candidate : candidates) {
    distances.push_back(typo_distance(word, candidate));
    least = std::min(least, distances.back());
  }
  std::vector<std::string> nearest;
  if (least == 0 || least > 2) return nearest;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (distances[i] == least && least * parts < candidates[i].size()) nearest.push_back(candidates[i]);
  }
  return nearest;
}

// The long options of `cmd` ("--name") that `arg` ("--name" or
// "--name=value") seems to mean: those it begins, as an abbreviation ("--prev"
// for "--previous"), else the one it seems to mistype, near enough (a third
// of the option's length, its dashes counted); none when it means none.
std::vector<std::string> nearest_options(const std::string& arg, const CLI::App& cmd) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  const std::string name = arg.substr(0, arg.find('='));
  std::vector<std::string> options;
  std::vector<std::string> begun;
  for (const CLI::Option* opt : cmd.get_options()) {
    for (const std::string& long_name : opt->get_lnames()) {
      options.push_back("--" + long_name);
      if (name.size() > 2 && name.rfind("--", 0) == 0 && options.back().size() > name.size() &&
          options.back().rfind(name, 0) == 0) {
        begun.push_back(options.back());
      }
    }
  }
  if (!begun.empty()) return begun;
  std::vector<std::string> guesses = nearest_words(name, options, 3);
  if (guesses.size() > 1) guesses.resize(1);
  return guesses;
}

// " (did you mean 'a' or 'b'?)" for `guesses`, "" for none.
std::string hint_of(const std::vector<std::string>& guesses) {
  std::string hint;
  for (const std::string& guess : guesses) hint += (hint.empty() ? " (did you mean '" : "' or '") + guess;
  return hint.empty() ? hint : hint + "'?)";
}

// `app` and the subcommands it parsed, in that order: where the arguments
// of a command line went.
std::vector<const CLI::App*> parsed_apps(const CLI::App& app) {
  std::vector<const CLI::App*> apps = {&app};
  for (const CLI::App* sub : app.get_subcommands()) apps.push_back(sub);
  return apps;
}

// "unexpected arguments '--paralel' '2' (did you mean '--parallel'?)" for the
// arguments that the apps could not place, each looked up among the options
// of the app it was given to (each guess named once); "" when there are none.
std::string unexpected_arguments(const std::vector<const CLI::App*>& apps) {
  std::vector<std::string> extra;
  std::vector<std::string> guesses;
  for (const CLI::App* cmd : apps) {
    // In the order given: CLI11's own message lists them backwards.
    for (const std::string& arg : cmd->remaining()) {
      extra.push_back(arg);
      for (const std::string& guess : nearest_options(arg, *cmd)) {
        if (std::find(guesses.begin(), guesses.end(), guess) == guesses.end()) guesses.push_back(guess);
      }
    }
  }
  if (extra.empty()) return {};
  std::string list;
  for (const std::string& arg : extra) list += (list.empty() ? "'" : " '") + arg + "'";
  return std::string("unexpected ") + (extra.size() > 1 ? "arguments " : "argument ") + list + hint_of(guesses);
}

// What is wrong when `e` says that an option of the apps was given more than
// once, given last without its value, or, a flag, given one; "" for any other
// error. An option given more than once is the mistake whatever CLI11 found
// first: it checks each value (an empty --scope, say) before it counts them.
std::string option_count_problem(const CLI::ParseError& e, const std::vector<const CLI::App*>& apps) {
  for (const CLI::App* cmd : apps) {
    for (const CLI::Option* opt : cmd->get_options()) {
      // A flag that counts (-vv) may be given again.
      if (opt->get_positional() || opt->get_multi_option_policy() != CLI::MultiOptionPolicy::Throw) continue;
      if (opt->count() > 1) {
        return opt->get_name() + " may be given once, not " + std::to_string(opt->count()) + " times";
      }
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) == nullptr) return {};
  // CLI11 says "--window-size: 1 required N missing" for an option given last
  // without its value, "no-drifts was given a disallowed flag override" for
  // a flag given one.
  const std::string what = e.what();
  auto ends_with = [&](const std::string& end) {
    return what.size() > end.size() && what.compare(what.size() - end.size(), end.size(), end) == 0;
  };
  const bool value_missing = ends_with(" missing");
  const bool value_given = ends_with(" was given a disallowed flag override");
  for (const CLI::App* cmd : apps) {
    for (const CLI::Option* opt : cmd->get_options()) {
      if (opt->get_positional()) continue;
      const std::string name = opt->get_name();
      if (value_missing && what.rfind(name + ": ", 0) == 0) return name + " needs a value";
      for (const std::string& long_name : opt->get_lnames()) {
        if (value_given && what.rfind(long_name + " ", 0) == 0) return name + " takes no value";
      }
    }
  }
  return {};
}

// The option of `cmd` that `arg` ("--name" or "--name=value") names, when it
// takes a value; nullptr for any other argument.
const CLI::Option* option_with_value(const std::string& arg, const CLI::App& cmd) {
  if (arg.size() < 3 || arg.rfind("--", 0) != 0) return nullptr;
  const CLI::Option* opt = cmd.get_option_no_throw(arg.substr(0, arg.find('=')));
  return opt != nullptr && !opt->get_positional() && opt->get_items_expected_max() > 0 ? opt : nullptr;
}

// `args` as CLI11 is to read them. CLI11 takes "--scope=" for "--scope" alone,
// whose value is then the next argument, whatever that is ("--scope=
// --scope=x" would name the scope "--scope=x", given once): the empty value
// goes to CLI11 as an argument of its own, and the option given twice is
// told as such. The arguments are walked as CLI11 walks them: the value of
// an option given without "=" is the next argument, and the options are
// those of the command named, once it is.
std::vector<std::string> empty_values_apart(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> given;
  const CLI::App* cmd = &app;
  bool value_next = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (value_next) {
      value_next = false;
    } else if (arg == "--") {
      given.insert(given.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    } else if (const CLI::Option* opt = option_with_value(arg, *cmd); opt != nullptr) {
      const std::size_t equals = arg.find('=');
      value_next = equals == std::string::npos;
      if (equals + 1 == arg.size()) {
        given.push_back(arg.substr(0, equals));
        given.emplace_back();
        continue;
      }
    } else if (cmd == &app) {
      for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->check_name(arg)) cmd = sub;
      }
    }
    given.push_back(arg);
  }
  return given;
}

}  // namespace

std::string option_before_command(const std::string& arg, const CLI::App& app, const std::string& named) {
  // The option's name alone: without a value, and the first of several
  // short flags given together ("-vv").
  const std::size_t equals = arg.find('=');
  std::string name = arg.substr(0, equals);
  if (name.size() > 2 && name[1] != '-') name.resize(2);
  const std::vector<const CLI::App*> commands = app.get_subcommands({});
  auto go_after = [&](const CLI::App* command, const std::string& option) {
    return ": a command's options go after it (" + app.get_name() + " " + command->get_name() + " " + option +
           " ...)";
  };
  const CLI::App* taker = nullptr;
  for (const CLI::App* command : commands) {
    if (command->get_option_no_throw(name) == nullptr) continue;
    if (taker == nullptr || command->get_name() == named) taker = command;
  }
  if (taker != nullptr) return "option '" + arg + "' before the command" + go_after(taker, arg);
  const std::string unknown = "unknown option '" + arg + "' before the command";
  // The program's own options first: "--hepl" means its --help, not a command's.
  if (const std::string hint = hint_of(nearest_options(arg, app)); !hint.empty()) return unknown + hint;
  // A command's option, mistyped or cut short: the options it seems to mean
  // among those of `named` when it means one of them, else of the first
  // command whose options it does.
  std::vector<std::string> meant;
  for (const CLI::App* command : commands) {
    std::vector<std::string> guesses = nearest_options(arg, *command);
    if (guesses.empty() || (taker != nullptr && command->get_name() != named)) continue;
    taker = command;
    meant = std::move(guesses);
  }
  if (taker == nullptr) return {};
  const std::string value = equals == std::string::npos ? "" : arg.substr(equals);
  return unknown + hint_of(meant) + go_after(taker, meant.front() + value);
}

std::string did_you_mean_command(const std::string& word, const std::vector<std::string>& commands) {
  // Commands are short words: one swap in "run" is a third of it.
  return hint_of(nearest_words(word, commands, 2));
}

void parse_command_line(CLI::App& app, const std::vector<std::string>& args) {
  // CLI11 takes the arguments last first.
  const std::vector<std::string> given = empty_values_apart(app, args);
  app.parse(std::vector<std::string>(given.rbegin(), given.rend()));
  for (const std::string& arg : args) {
    if (arg == "--") break;
    const std::size_t equals = arg.find('=');
    if (arg.rfind("--", 0) != 0 || equals == std::string::npos) continue;
    const std::string name = arg.substr(2, equals - 2);
    for (const CLI::App* cmd : parsed_apps(app)) {
      for (const CLI::Option* opt : cmd->get_options()) {
        if (opt->get_disable_flag_override() && opt->get_items_expected_max() == 0 && opt->check_lname(name)) {
          throw CLI::ArgumentMismatch::FlagOverride(name);
        }
      }
    }
  }
}

std::string usage_problem(const CLI::ParseError& e, const CLI::App& app) {
  const std::vector<const CLI::App*> apps = parsed_apps(app);
  if (std::string extra = unexpected_arguments(apps); !extra.empty()) return extra;
  if (std::string problem = option_count_problem(e, apps); !problem.empty()) return problem;
  return e.what();
}

}  // namespace tavren_cli
