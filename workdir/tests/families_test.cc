/*
 * Exercises the family table: compile-time views listing each family with its signal file, the
 * lookup of a family's index by name, and the check of which metric names belong to which family.
 * Views keep the table's order and drop only the families named to them. Lookups match names
 * exactly, case included.
 */
#include "workdir/families.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

namespace workdir {
namespace {

// Collects the family name of each (family, file) row and ignores the file, so a view's order can
// be compared as a list of strings.
std::vector<std::string> names_of(const auto& rows) {
  std::vector<std::string> out;
  for (const auto& [family, file] : rows) out.emplace_back(family);
  return out;
}

// The phases read by views of the table: each keeps the table's order and
// its files, and leaves out exactly the families it is told to.
TEST(Families, ViewsKeepTheTableOrderAndItsFiles) {
  constexpr auto all = signal_files<kFamilyCount>();
  // Ten families minus the two excluded leave eight rows, and the template argument 8 matches that
  // count.
  constexpr auto phase4 = signal_files<8>({"coverage", "error_tracking"});
  EXPECT_EQ(names_of(all), (std::vector<std::string>{"git", "ci", "testing", "coverage", "dependency", "schema",
                                                     "deployment", "config", "security", "error_tracking"}));
  EXPECT_EQ(names_of(phase4), (std::vector<std::string>{"git", "ci", "testing", "dependency", "schema", "deployment",
                                                        "config", "security"}));
  for (const auto& [name, file] : phase4) EXPECT_EQ(file, family(name).signal_file);
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    EXPECT_EQ(all[i].second, SIGNAL_FAMILIES[i].signal_file);
    EXPECT_EQ(family_labels()[i].second, SIGNAL_FAMILIES[i].label);
  }
}

TEST(Families, AnUnknownNameIsRefusedAtRunTime) {
  EXPECT_EQ(family_index("security"), 8u);
  // The name is held in a std::string rather than a literal so the lookup happens at run time. The
  // table spells the family "git", so "Git" throws std::out_of_range.
  const std::string name = "Git";
  EXPECT_THROW(family_index(name), std::out_of_range);
}

// A metric belongs to its own family only; names are matched exactly.
TEST(Families, AMetricIsKnownUnderItsOwnFamilyOnly) {
  const struct {
    const char* family;
    const char* metric;
    bool known;
  } cases[] = {
      {"ci", "run_duration", true},           {"git", "cochange_novelty_ratio", true},
      {"testing", "failure_rate", true},      {"error_tracking", "is_unhandled", true},
      {"git", "run_duration", false},         {"ci", "run_duraton", false},
      {"cii", "run_duration", false},         {"CI", "run_duration", false},
      {"version_control", "files_touched", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_family_metric(c.family, c.metric), c.known) << c.family << "/" << c.metric;
  }
  EXPECT_TRUE(is_family("ci"));
  EXPECT_FALSE(is_family("cii"));
  // Deployment has three metrics, so the last of the four slots is left as an empty view.
  constexpr auto deployment = family_metric_names<4>("deployment");
  EXPECT_EQ(deployment, (std::array<std::string_view, 4>{"is_prerelease", "asset_count", "release_cadence_hours", ""}));
}

}  // namespace
}  // namespace workdir
