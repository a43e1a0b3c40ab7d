#include "option_hint.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavren_cli {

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

}  // namespace tavren_cli
