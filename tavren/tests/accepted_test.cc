#include "tavren/accepted.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"

namespace tavren::accepted {
namespace {

namespace fs = std::filesystem;
using core::json;

class AcceptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("accepted_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    core::set_clock({});
    fs::remove_all(dir_);
  }
  fs::path file() const { return dir_ / "accepted_deviations.json"; }
  void write(const std::string& text) const { core::write_file_atomic(file(), text); }
  void write(const json& entries) const { write(core::to_indented(entries)); }

  fs::path dir_;
};

// Commits in event order; c2 occurs twice, and only its first place counts.
const std::vector<std::string> kCommits = {"c0", "c1", "c2", "c3", "c2"};

struct ContextCase {
  const char* name;
  json entries;
  const char* family;
  const char* metric;
  const char* commit_sha;
  const char* event_date;
  bool accepted;
};

json entry(json extra = json::object()) {
  json e = {{"family", "git"}, {"metric", "files_touched"}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

TEST_F(AcceptedTest, EachConstraintAloneAndCombined) {
  const ContextCase cases[] = {
      {"family and metric", json::array({entry()}), "git", "files_touched", "", "", true},
      {"other metric", json::array({entry()}), "git", "dispersion", "", "", false},
      {"other family", json::array({entry()}), "ci", "files_touched", "", "", false},
      {"empty constraints are none", json::array({entry({{"commit", ""}, {"since", ""}, {"until", ""}})}), "git",
       "files_touched", "", "", true},
      {"other keys ignored", json::array({entry({{"reason", "refactor"}, {"by", 3}})}), "git", "files_touched", "",
       "", true},

      {"commit equal", json::array({entry({{"commit", "c1"}})}), "git", "files_touched", "c1", "", true},
      {"commit differs", json::array({entry({{"commit", "c1"}})}), "git", "files_touched", "c2", "", false},
      {"commit without sha", json::array({entry({{"commit", "c1"}})}), "git", "files_touched", "", "", false},

      {"from before", json::array({entry({{"from_commit", "c1"}})}), "git", "files_touched", "c3", "", true},
      {"from itself", json::array({entry({{"from_commit", "c1"}})}), "git", "files_touched", "c1", "", true},
      {"from after", json::array({entry({{"from_commit", "c1"}})}), "git", "files_touched", "c0", "", false},
      {"from, sha unlisted", json::array({entry({{"from_commit", "c1"}})}), "git", "files_touched", "zz", "", false},
      {"from unlisted", json::array({entry({{"from_commit", "zz"}})}), "git", "files_touched", "c3", "", false},
      {"from, sha empty", json::array({entry({{"from_commit", "c1"}})}), "git", "files_touched", "", "", false},
      {"from after first place of a repeated sha", json::array({entry({{"from_commit", "c3"}})}), "git",
       "files_touched", "c2", "", false},

      {"to after", json::array({entry({{"to_commit", "c2"}})}), "git", "files_touched", "c1", "", true},
      {"to itself", json::array({entry({{"to_commit", "c2"}})}), "git", "files_touched", "c2", "", true},
      {"to before", json::array({entry({{"to_commit", "c2"}})}), "git", "files_touched", "c3", "", false},
      {"to unlisted", json::array({entry({{"to_commit", "zz"}})}), "git", "files_touched", "c1", "", false},
      {"to a repeated commit, first place", json::array({entry({{"to_commit", "c2"}})}), "git", "files_touched",
       "c3", "", false},

      {"since before", json::array({entry({{"since", "2025-02-01"}})}), "git", "files_touched", "",
       "2025-02-01T00:00:00Z", true},
      {"since after", json::array({entry({{"since", "2025-02-01"}})}), "git", "files_touched",
       "", "2025-01-31T23:59:59Z", false},
      {"since equal", json::array({entry({{"since", "2025-02-01"}})}), "git", "files_touched", "", "2025-02-01",
       true},
      {"since, no date", json::array({entry({{"since", "2025-02-01"}})}), "git", "files_touched", "", "", false},
      {"until before", json::array({entry({{"until", "2025-02-01"}})}), "git", "files_touched", "", "2025-01-31",
       true},
      {"until equal", json::array({entry({{"until", "2025-02-01"}})}), "git", "files_touched", "", "2025-02-01",
       true},
      // Text order: a longer text with the bound as its prefix comes after it.
      {"until, later on that day", json::array({entry({{"until", "2025-02-01"}})}), "git", "files_touched", "",
       "2025-02-01T10:00:00Z", false},
      {"until, no date", json::array({entry({{"until", "2025-02-01"}})}), "git", "files_touched", "", "", false},

      {"all hold", json::array({entry({{"commit", "c2"}, {"from_commit", "c1"}, {"to_commit", "c3"},
                                      {"since", "2025-01"}, {"until", "2025-03"}})}),
       "git", "files_touched", "c2", "2025-02-10", true},
      {"all but the date", json::array({entry({{"commit", "c2"}, {"from_commit", "c1"}, {"to_commit", "c3"},
                                             {"since", "2025-01"}, {"until", "2025-03"}})}),
       "git", "files_touched", "c2", "2025-04-01", false},
      {"all but the range", json::array({entry({{"from_commit", "c3"}, {"since", "2025-01"}})}), "git",
       "files_touched", "c2", "2025-02-10", false},
      {"second entry holds", json::array({entry({{"commit", "c1"}}), entry({{"commit", "c2"}})}), "git",
       "files_touched", "c2", "", true},
      {"no entries", json::array(), "git", "files_touched", "", "", false},
  };
  AcceptedDeviations accepted(dir_);
  for (const ContextCase& c : cases) {
    write(c.entries);
    EXPECT_EQ(accepted.is_accepted_in_context(c.family, c.metric, c.commit_sha, c.event_date, kCommits), c.accepted)
        << c.name;
  }
}

TEST_F(AcceptedTest, MissingFileAcceptsNothingAndCreatesNothing) {
  AcceptedDeviations accepted(dir_ / "nowhere");
  EXPECT_FALSE(accepted.is_accepted_in_context("git", "files_touched"));
  EXPECT_EQ(accepted.cleanup_expired(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(AcceptedTest, ReadsTheFileAfreshOnEveryCall) {
  AcceptedDeviations accepted(dir_);
  EXPECT_FALSE(accepted.is_accepted_in_context("ci", "run_duration"));
  write(json::array({{{"family", "ci"}, {"metric", "run_duration"}}}));
  EXPECT_TRUE(accepted.is_accepted_in_context("ci", "run_duration"));
  write(json::array());
  EXPECT_FALSE(accepted.is_accepted_in_context("ci", "run_duration"));
}

core::TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST_F(AcceptedTest, CleanupRemovesExpiredEntriesAndRewritesTheFile) {
  core::set_clock([] { return at(2025, 3, 1, 12, 0, 0); });
  const json before = json::array({
      entry({{"expires_at", "2025-03-01T11:59:59Z"}}),
      entry({{"metric", "dispersion"}, {"expires_at", "2025-03-01T12:00:00Z"}}),  // now itself has passed
      entry({{"metric", "change_locality"}, {"expires_at", "2025-03-01T12:00:01Z"}, {"note", "kept whole"}}),
      entry({{"metric", "run_duration"}, {"expires_at", ""}}),
      entry({{"family", "ci"}, {"metric", "run_failed"}}),
      entry({{"metric", "cochange_novelty_ratio"}, {"expires_at", "2025-02-28"}}),
  });
  write(before);
  AcceptedDeviations accepted(dir_);
  EXPECT_EQ(accepted.cleanup_expired(), 3u);
  const json after = json::array({before[2], before[3], before[4]});
  EXPECT_EQ(core::read_file(file()), core::to_indented(after));
  EXPECT_FALSE(accepted.is_accepted_in_context("git", "files_touched"));
  EXPECT_TRUE(accepted.is_accepted_in_context("git", "change_locality"));

  // A second clean-up finds nothing and leaves the file as it is.
  EXPECT_EQ(accepted.cleanup_expired("a1b2c3d4e5f60718"), 0u);
  EXPECT_EQ(core::read_file(file()), core::to_indented(after));
}

TEST_F(AcceptedTest, CleanupWithoutExpiryLeavesTheBytesAlone) {
  core::set_clock([] { return at(2025, 3, 1, 12, 0, 0); });
  const std::string text = R"([{"family":"git","metric":"files_touched","expires_at":"2030-01-01T00:00:00Z"}])";
  write(text);
  AcceptedDeviations accepted(dir_);
  // The empty advisory id is no instruction to expire anything.
  EXPECT_EQ(accepted.cleanup_expired(""), 0u);
  EXPECT_EQ(core::read_file(file()), text);
}

TEST_F(AcceptedTest, MalformedFilesAreRefusedNamingFileAndEntry) {
  core::set_clock([] { return at(2025, 3, 1, 12, 0, 0); });
  const struct {
    const char* text;
    const char* message;  // part of the message after the file's path
  } cases[] = {
      {R"({"family": "git", "metric": "files_touched"})", " must hold a JSON list of accepted deviations, not object"},
      {R"([1])", " entry 1 must be a map, not number"},
      {R"([{"family": "git", "metric": "m"}, {"metric": "m"}])", " entry 2"},
      {R"([{"family": "git", "metric": 3}])", " entry 1: 'metric' must be a text, not number"},
      {R"([{"family": "git", "metric": "m", "since": null}])", " entry 1: 'since' must be a text, not null"},
      {R"([{"family": "git", "metric": "m", "expires_at": 20250101}])",
       " entry 1: 'expires_at' must be a text, not number"},
      {R"([{"family": "git", )", ""},
  };
  AcceptedDeviations accepted(dir_);
  for (const auto& c : cases) {
    write(std::string(c.text));
    for (int call = 0; call < 2; ++call) {
      try {
        if (call == 0) {
          accepted.is_accepted_in_context("git", "m");
        } else {
          accepted.cleanup_expired();
        }
        ADD_FAILURE() << "no error for " << c.text;
      } catch (const core::Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(file().string() + c.message), std::string::npos) << what;
      }
      EXPECT_EQ(core::read_file(file()), c.text);
    }
  }
}

TEST_F(AcceptedTest, MissingRequiredKeyIsAKeyError) {
  write(std::string(R"([{"family": "git"}])"));
  AcceptedDeviations accepted(dir_);
  try {
    accepted.is_accepted_in_context("git", "m");
    FAIL() << "no error";
  } catch (const core::KeyError& e) {
    EXPECT_EQ(e.key(), "metric");
    EXPECT_NE(std::string(e.what()).find(file().string() + " entry 1"), std::string::npos) << e.what();
  }
}

TEST_F(AcceptedTest, AFolderInPlaceOfTheFileIsAnError) {
  fs::create_directories(file());
  AcceptedDeviations accepted(dir_);
  EXPECT_THROW(accepted.is_accepted_in_context("git", "m"), std::system_error);
}

}  // namespace
}  // namespace tavren::accepted
