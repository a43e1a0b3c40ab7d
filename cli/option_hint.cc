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

// The long option of `cmd` ("--name") that `arg` ("--name" or "--name=value")
// seems to mistype, or "" when none is near enough: at most two edits, and
// fewer than a third of the option's length, so that a word of its own is
// not taken for a typo.
std::string nearest_option(const std::string& arg, const CLI::App& cmd) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  const std::string name = arg.substr(0, arg.find('='));
  std::string best;
  std::size_t best_distance = SIZE_MAX;
  for (const CLI::Option* opt : cmd.get_options()) {
    for (const std::string& long_name : opt->get_lnames()) {
      const std::string candidate = "--" + long_name;
      const std::size_t distance = typo_distance(name, candidate);
      if (distance < best_distance) {
        best = candidate;
        best_distance = distance;
      }
    }
  }
  if (best_distance == 0 || best_distance > 2 || best_distance * 3 >= best.size()) return {};
  return best;
}

}  // namespace

std::string did_you_mean(const std::vector<std::string>& args, const CLI::App& app) {
  std::vector<std::string> guesses;
  for (const std::string& arg : args) {
    for (const CLI::App* sub : app.get_subcommands()) {
      const std::string guess = nearest_option(arg, *sub);
      if (!guess.empty() && std::find(guesses.begin(), guesses.end(), guess) == guesses.end()) {
        guesses.push_back(guess);
      }
    }
  }
  std::string hint;
  for (const std::string& guess : guesses) hint += (hint.empty() ? " (did you mean '" : "' or '") + guess;
  return hint.empty() ? hint : hint + "'?)";
}

std::string option_count_problem(const CLI::ParseError& e, const CLI::App& app) {
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) == nullptr) return {};
  // CLI11 says "--parallel: At Most 1 required but received 2" for the one,
  // "--window-size: 1 required N missing" for the other.
  const std::string what = e.what();
  const std::string missing = " missing";
  const bool value_missing =
      what.size() > missing.size() && what.compare(what.size() - missing.size(), missing.size(), missing) == 0;
  for (const CLI::App* sub : app.get_subcommands()) {
    for (const CLI::Option* opt : sub->get_options()) {
      if (opt->get_positional()) continue;
      const std::string name = opt->get_name();
      if (opt->count() > 1) return name + " may be given once, not " + std::to_string(opt->count()) + " times";
      if (value_missing && what.rfind(name + ": ", 0) == 0) return name + " needs a value";
    }
  }
  return {};
}

}  // namespace tavren_cli
