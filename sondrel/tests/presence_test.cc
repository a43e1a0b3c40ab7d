#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "captured_log.h"
#include "core/errors.h"
#include "sondrel/sondrel.h"
#include "sondrel_test_support.h"

namespace sondrel {
namespace {

using namespace testing_support;

std::string numbered(const char* prefix, std::size_t i) {
  return prefix + std::string(i < 10 ? "0" : "") + std::to_string(i);
}

class PresenceTest : public WorkDirTest {
 protected:
  // Git commits c<i> (event g<i>) with git.files_touched = values[i]; the
  // first `treated` of them also have a CI run r<i> with a usable signal.
  json commits(const std::vector<double>& values, std::size_t treated, const char* metric = "files_touched") {
    json git = json::array(), ci = json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
      write_event(numbered("g", i) + ".json", git_event(numbered("g", i), numbered("c", i), "2024-01-15T10:00:00Z"));
      git.push_back(signal("git", metric, values[i], numbered("g", i)));
      if (i < treated) {
        write_event(numbered("r", i) + ".json", ci_event(numbered("r", i), numbered("c", i), "2024-01-15T11:00:00Z"));
        ci.push_back(signal("ci", "run_duration", 0.3, numbered("r", i)));
      }
    }
    for (json& s : ci) git.push_back(std::move(s));
    return git;
  }
  static std::vector<double> join(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static std::vector<double> alternating(double a, double b, std::size_t n) {
    std::vector<double> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(i % 2 == 0 ? a : b);
    return out;
  }
};

TEST_F(PresenceTest, ShiftOnTheCommitsWhereAnotherFamilyIsPresent) {
  const json signals = commits(join({2.0, 4.0, 2.0, 4.0, 2.0, 4.0}, alternating(0.0, 2.0, 30)), 6);
  Sondrel engine(dir_);
  CapturedLog log(spdlog::level::info);
  const std::vector<json> found = engine._discover_presence_patterns(signals);
  ASSERT_EQ(found.size(), 1u);
  const json want = {
      {"fingerprint", "277fbee0ca5a226a"},
      {"scope", "local"},
      {"discovery_method", "statistical"},
      {"alignment", "presence"},
      {"pattern_type", "co_occurrence"},
      {"sources", {"ci", "git"}},
      {"metrics", {"ci_presence", "files_touched"}},
      {"description_statistical",
       "When ci events occur, git.files_touched is systematically increased (effect size d=2.00, treated=6, "
       "control=30)."},
      {"correlation_strength", 2.0},
      {"raw_correlation", 2.0},
      {"confidence_weight", 0.2},
      {"effect_size", 2.0},
      {"accepted_via", "presence"},
      {"occurrence_count", 6},
      // Each treated commit's signals in list order: git's, then the CI run's.
      {"signal_refs", {"g00", "r00", "g01", "r01", "g02", "r02", "g03", "r03", "g04", "r04", "g05", "r05"}},
      {"first_seen", "2025-03-01T12:00:00Z"},
      {"last_seen", "2025-03-01T12:00:00Z"},
      {"confidence_tier", "statistical"},
      {"confidence_status", "emerging"},
  };
  EXPECT_EQ(core::to_indented(found[0]), core::to_indented(want));
  EXPECT_EQ(log.text(), "info Presence-based discovery found 1 candidate patterns\n");
  engine.close();
}

TEST_F(PresenceTest, EffectSizesAndLimits) {
  struct Case {
    const char* name;
    std::vector<double> values;  // the treated commits' first
    std::size_t treated;
    json params;
    const char* fingerprint;  // nullptr: no candidate
    const char* description;
    double effect_size;
  };
  const Case cases[] = {
      {"decreased", join({0.0, 2.0, 0.0, 2.0, 0.0, 2.0}, alternating(2.0, 4.0, 30)), 6, nullptr, "ba53eea4ce494059",
       "When ci events occur, git.files_touched is systematically decreased (effect size d=-2.00, treated=6, "
       "control=30).",
       -2.0},
      // No spread among the treated values: d from the control side alone.
      {"treated without spread", join({2.0, 2.0, 2.0, 2.0, 2.0}, alternating(0.0, 2.0, 30)), 5, nullptr,
       "277fbee0ca5a226a",
       "When ci events occur, git.files_touched is systematically increased (effect size d=1.08, treated=5, "
       "control=30).",
       1.0801},
      {"no spread on either side", join({2.0, 2.0, 2.0, 2.0, 2.0}, std::vector<double>(30, 1.0)), 5, nullptr, nullptr,
       nullptr, 0},
      {"four treated", join({2.0, 4.0, 2.0, 4.0}, alternating(0.0, 2.0, 30)), 4, nullptr, nullptr, nullptr, 0},
      {"29 control", join({2.0, 4.0, 2.0, 4.0, 2.0}, alternating(0.0, 2.0, 29)), 5, nullptr, nullptr, nullptr, 0},
      {"39 control at min_support 40", join(std::vector<double>(40, 3.0), alternating(0.0, 2.0, 39)), 40,
       {{"min_support", 40}}, nullptr, nullptr, 0},
      {"effect size exactly the minimum", join({1.0, 3.0, 1.0, 3.0, 1.0, 3.0}, alternating(0.0, 2.0, 30)), 6,
       {{"min_effect_size", 1.0}}, "277fbee0ca5a226a",
       "When ci events occur, git.files_touched is systematically increased (effect size d=1.00, treated=6, "
       "control=30).",
       1.0},
      {"just below it", join({1.0, 3.0, 1.0, 3.0, 1.0, 3.0}, alternating(0.0, 2.0, 30)), 6,
       {{"min_effect_size", 1.0000001}}, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "events");
    const json signals = commits(c.values, c.treated);
    Sondrel engine(dir_, c.params);
    const std::vector<json> found = engine._discover_presence_patterns(signals);
    if (c.fingerprint == nullptr) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0]["fingerprint"], c.fingerprint);
      EXPECT_EQ(found[0]["description_statistical"], c.description);
      EXPECT_EQ(found[0]["effect_size"], c.effect_size);
      EXPECT_EQ(found[0]["correlation_strength"], c.effect_size);
    }
    engine.close();
  }
}

// Only usable signals count: a commit where the other family's signals are
// all degenerate is a control commit, a measure that is NaN or infinite is
// passed over, and a git metric needs values at five treated commits; the
// references still come from every signal.
TEST_F(PresenceTest, UsableSignalsDecideTreatedAndControl) {
  json signals = commits(join({2.0, 4.0, 2.0, 4.0, 2.0, 4.0}, alternating(0.0, 2.0, 30)), 6);
  // A seventh CI run, on control commit c06, with a degenerate signal only.
  write_event("r06.json", ci_event("r06", "c06", "2024-01-15T11:00:00Z"));
  signals.push_back(signal("ci", "run_duration", 0.0, "r06", "degenerate"));
  // A second git metric with values at only four treated commits.
  for (std::size_t i = 2; i < 36; ++i) signals.push_back(signal("git", "dispersion", i < 6 ? 9.0 : 0.1 * i, numbered("g", i)));
  signals.push_back(signal("git", "files_touched", 0.0, "g00", "degenerate"));
  // Measures without a value for statistics: not usable, so they replace no
  // earlier value.
  signals.push_back(signal("git", "files_touched", std::numeric_limits<double>::quiet_NaN(), "g01"));
  signals.push_back(signal("git", "files_touched", std::numeric_limits<double>::infinity(), "g02"));

  Sondrel engine(dir_);
  const std::vector<json> found = engine._discover_presence_patterns(signals);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["description_statistical"],
            "When ci events occur, git.files_touched is systematically increased (effect size d=2.00, treated=6, "
            "control=30).");
  // Per treated commit, every signal of its events in list order.
  EXPECT_EQ(found[0]["signal_refs"], json({"g00", "r00", "g00", "g01", "r01", "g01", "g02", "r02", "g02", "g02",
                                           "g03", "r03", "g03", "g04", "r04", "g04", "g05", "r05", "g05"}));
  engine.close();
}

TEST_F(PresenceTest, NothingWithoutGitOrAnotherFamily) {
  Sondrel engine(dir_);
  CapturedLog log(spdlog::level::debug);
  EXPECT_TRUE(engine._discover_presence_patterns(json::array()).empty());
  EXPECT_TRUE(engine._discover_presence_patterns(commits(alternating(0.0, 2.0, 40), 0)).empty());
  EXPECT_EQ(log.text(), "");
  engine.close();
}

TEST_F(PresenceTest, ConfidenceFullAtZeroFailsAtTheFirstCandidate) {
  const json signals = commits(join({2.0, 4.0, 2.0, 4.0, 2.0, 4.0}, alternating(0.0, 2.0, 30)), 6);
  Sondrel engine(dir_, {{"confidence_full_at", 0}});
  EXPECT_THROW(engine._discover_presence_patterns(signals), core::Error);
  engine.close();
}

}  // namespace
}  // namespace sondrel
