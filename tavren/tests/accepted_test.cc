/*
 * Tests AcceptedDeviations, which reads the accepted_deviations.json list of a directory. It
 * answers whether a family and metric are accepted for a commit and an event time, and removes
 * expired entries in a clean-up. The cases check each constraint alone and together, and that the
 * file is read once per clean-up. They also cover what each removal and unknown name prints to
 * stderr, and rewriting a linked, read-only file in place. The rest cover a rewrite that fails
 * under a file-size limit and the refusal of malformed files and times. Each test fixes the clock,
 * so expiry depends only on the times it gives.
 */
#include "tavren/accepted.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "tavren_test/temp_dir.h"

namespace tavren::accepted {
namespace {

namespace fs = std::filesystem;
using core::json;

// Each test works in a fresh directory dir_. write() replaces the file atomically, either with
// text as given or with entries as indented JSON.
class AcceptedTest : public tavren_test::TempDirTest {
 protected:
  // An empty clock function undoes the fixed time a test set, so it does not reach the next test.
  void TearDown() override { core::set_clock({}); }
  fs::path file() const { return dir_ / "accepted_deviations.json"; }
  void write(const std::string& text) const { core::write_file_atomic(file(), text); }
  void write(const json& entries) const { write(core::to_indented(entries)); }
};

// Commits in event order; c2 occurs twice, and only its first place counts.
const std::vector<std::string> kCommits = {"c0", "c1", "c2", "c3", "c2"};

// One question to is_accepted_in_context: the entries in the file, the asked family, metric,
// commit sha and event time (empty for none), and the expected answer. name labels a failing case.
struct ContextCase {
  const char* name;
  json entries;
  const char* family;
  const char* metric;
  const char* commit_sha;
  const char* event_date;
  bool accepted;
};

// A git/files_touched entry with the keys of extra added or replacing these, so {{"metric",
// "dispersion"}} gives git/dispersion.
json entry(json extra = json::object()) {
  json e = {{"family", "git"}, {"metric", "files_touched"}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

TEST_F(AcceptedTest, EachConstraintAloneAndCombined) {
  // Commit ranges go by the first place of a sha in kCommits. For "to a repeated commit", c2 is at
  // place 2 and c3 at 3, so c3 falls after to_commit c2; had c2's later place 4 counted, c3 would
  // be inside. Likewise c2 (place 2) lies before from_commit c3 (place 3).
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
      // A date-only bound covers its whole day.
      {"until, later on that day", json::array({entry({{"until", "2025-02-01"}})}), "git", "files_touched", "",
       "2025-02-01T23:59:59.999999Z", true},
      {"until, the next day", json::array({entry({{"until", "2025-02-01"}})}), "git", "files_touched", "",
       "2025-02-02T00:00:00Z", false},
      {"until, no date", json::array({entry({{"until", "2025-02-01"}})}), "git", "files_touched", "", "", false},
      // Times compare as the instants they name, whatever their decimals.
      {"since a whole second, event a little after", json::array({entry({{"since", "2025-02-01T10:00:00Z"}})}),
       "git", "files_touched", "", "2025-02-01T10:00:00.5Z", true},
      {"until a whole second, event a little after", json::array({entry({{"until", "2025-02-01T10:00:00Z"}})}),
       "git", "files_touched", "", "2025-02-01T10:00:00.000001Z", false},
      {"until with decimals, event at the second", json::array({entry({{"until", "2025-02-01T10:00:00.25Z"}})}),
       "git", "files_touched", "", "2025-02-01T10:00:00Z", true},
      {"since a time, event a date of that day", json::array({entry({{"since", "2025-02-01T10:00:00Z"}})}), "git",
       "files_touched", "", "2025-02-01", false},
      // An event time in another form (an offset) is compared as text.
      {"until, event with an offset that day", json::array({entry({{"until", "2025-02-01"}})}), "git",
       "files_touched", "", "2025-02-01T23:30:00-05:00", true},
      {"since, event with an offset the day before", json::array({entry({{"since", "2025-02-01"}})}), "git",
       "files_touched", "", "2025-01-31T23:30:00-05:00", false},

      {"all hold", json::array({entry({{"commit", "c2"}, {"from_commit", "c1"}, {"to_commit", "c3"},
                                      {"since", "2025-01-01"}, {"until", "2025-03-31"}})}),
       "git", "files_touched", "c2", "2025-02-10", true},
      {"all but the date", json::array({entry({{"commit", "c2"}, {"from_commit", "c1"}, {"to_commit", "c3"},
                                             {"since", "2025-01-01"}, {"until", "2025-03-31"}})}),
       "git", "files_touched", "c2", "2025-04-01", false},
      {"all but the range", json::array({entry({{"from_commit", "c3"}, {"since", "2025-01-01"}})}), "git",
       "files_touched", "c2", "2025-02-10", false},
      {"null constraints are none",
       json::array({entry({{"commit", nullptr}, {"from_commit", nullptr}, {"to_commit", nullptr},
                           {"since", nullptr}, {"until", nullptr}, {"expires_at", nullptr}})}),
       "git", "files_touched", "c9", "", true},
      {"second entry holds", json::array({entry({{"commit", "c1"}}), entry({{"commit", "c2"}})}), "git",
       "files_touched", "c2", "", true},
      {"no entries", json::array(), "git", "files_touched", "", "", false},
  };
  // One file and one fresh object per case: an object keeps what it read until its next clean-up,
  // so a reused one would answer from the first case's entries.
  for (const ContextCase& c : cases) {
    write(c.entries);
    AcceptedDeviations accepted(dir_);
    EXPECT_EQ(accepted.is_accepted_in_context(c.family, c.metric, c.commit_sha, c.event_date, kCommits), c.accepted)
        << c.name;
  }
}

TEST_F(AcceptedTest, MissingFileAcceptsNothingAndCreatesNothing) {
  AcceptedDeviations accepted(dir_ / "nowhere");
  EXPECT_FALSE(accepted.is_accepted_in_context("git", "files_touched"));
  // A missing directory counts as a file with no entries, and neither the question nor the
  // clean-up creates it.
  EXPECT_EQ(accepted.cleanup_expired(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// A run asks once per change: the file is read once per clean-up, which each
// run begins with, and the questions in between are answered from that read.
TEST_F(AcceptedTest, ReadsTheFileOncePerCleanup) {
  AcceptedDeviations accepted(dir_);
  write(json::array({{{"family", "ci"}, {"metric", "run_duration"}}}));
  EXPECT_TRUE(accepted.is_accepted_in_context("ci", "run_duration"));  // before any clean-up: read then
  write(json::array());
  // The emptied file is not seen: the answer still comes from the first read.
  EXPECT_TRUE(accepted.is_accepted_in_context("ci", "run_duration"));
  // The clean-up rereads the file and finds the empty list, so nothing is removed and nothing
  // stays accepted.
  EXPECT_EQ(accepted.cleanup_expired(), 0u);
  EXPECT_FALSE(accepted.is_accepted_in_context("ci", "run_duration"));
  write(json::array({{{"family", "ci"}, {"metric", "run_duration"}}}));
  // A restored entry waits for the next clean-up as well.
  EXPECT_FALSE(accepted.is_accepted_in_context("ci", "run_duration"));
  EXPECT_EQ(accepted.cleanup_expired(), 0u);
  EXPECT_TRUE(accepted.is_accepted_in_context("ci", "run_duration"));
}

// The UTC instant of a calendar time, built from sys_days, for the fixed clocks below.
core::TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST_F(AcceptedTest, CleanupRemovesExpiredEntriesAndRewritesTheFile) {
  // A quarter of a second after noon.
  core::set_clock([] { return at(2025, 3, 1, 12, 0, 0) + std::chrono::microseconds(250000); });
  const json before = json::array({
      entry({{"expires_at", "2025-03-01T11:59:59Z"}}),
      entry({{"metric", "dispersion"}, {"expires_at", "2025-03-01T12:00:00Z"}}),  // a whole second just passed
      entry({{"metric", "change_locality"}, {"expires_at", "2025-03-01T12:00:00.5Z"}, {"note", "kept whole"}}),
      entry({{"family", "ci"}, {"metric", "run_duration"}, {"expires_at", ""}}),
      entry({{"family", "ci"}, {"metric", "run_failed"}, {"expires_at", nullptr}}),
      entry({{"metric", "cochange_novelty_ratio"}, {"expires_at", "2025-03-01"}}),  // a date: its first instant
      entry({{"family", "testing"}, {"metric", "skip_rate"}, {"expires_at", "2025-03-02"}}),
  });
  write(before);
  AcceptedDeviations accepted(dir_);
  ::testing::internal::CaptureStderr();
  // Entries 1, 2 and 6 expired before 12:00:00.25, entry 6 being the date's midnight. Entry 3 at
  // 12:00:00.5 is still ahead, entries 4 and 5 have no expiry (empty or null), and entry 7 expires
  // the next day.
  EXPECT_EQ(accepted.cleanup_expired(), 3u);
  const std::string told = ::testing::internal::GetCapturedStderr();
  // Each removal is told on its own line, with its number in the file as read, its family/metric
  // and its expiry as written.
  const std::string from = " from " + file().string() + "\n";
  EXPECT_EQ(told, "tavren: removed expired entry 1 (git/files_touched, expires_at 2025-03-01T11:59:59Z)" + from +
                      "tavren: removed expired entry 2 (git/dispersion, expires_at 2025-03-01T12:00:00Z)" + from +
                      "tavren: removed expired entry 6 (git/cochange_novelty_ratio, expires_at 2025-03-01)" + from);
  // The kept entries stay in their order and unchanged, the extra note included.
  const json after = json::array({before[2], before[3], before[4], before[6]});
  EXPECT_EQ(core::read_file(file()), core::to_indented(after));
  // The removal counts at once: git/files_touched was accepted only by the removed entry 1.
  EXPECT_FALSE(accepted.is_accepted_in_context("git", "files_touched"));
  EXPECT_TRUE(accepted.is_accepted_in_context("git", "change_locality"));
  EXPECT_TRUE(accepted.is_accepted_in_context("ci", "run_failed"));

  // A second clean-up finds nothing, says nothing and leaves the file as it is.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(accepted.cleanup_expired(), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(core::read_file(file()), core::to_indented(after));
}

// An entry that names a family, or a metric of its family, that no signal
// carries ("cii", "run_duraton") accepts nothing in a run: each is told once
// per read of the file, by its number in the file as read, and stays there.
TEST_F(AcceptedTest, EntriesThatNameNoMetricOfAFamilyAreToldAndKept) {
  core::set_clock([] { return at(2025, 3, 1, 12, 0, 0); });
  const json entries = json::array({
      {{"family", "cii"}, {"metric", "run_duraton"}},
      {{"family", "ci"}, {"metric", "run_duraton"}},
      {{"family", "ci"}, {"metric", "run_duration"}},
      {{"family", "git"}, {"metric", "run_duration"}},  // another family's metric
      {{"family", "cii"}, {"metric", "x"}, {"expires_at", "2025-01-01"}},  // expired: its removal says enough
      {{"family", "testing"}, {"metric", "failure_rate"}, {"until", "2025-02-01"}},
  });
  write(entries);
  const std::string of = " of " + file().string() + " accepts nothing: ";
  const std::string cii = "tavren: entry 1 (cii/run_duraton)" + of +
                          "tavren knows no family \"cii\" (the families: git, ci, testing, coverage, dependency, "
                          "schema, deployment, config, security, error_tracking)\n";
  const std::string ci = "tavren: entry 2 (ci/run_duraton)" + of +
                         "ci has no metric \"run_duraton\" (its metrics: run_duration, run_failed)\n";
  const std::string git = "tavren: entry 4 (git/run_duration)" + of +
                          "git has no metric \"run_duration\" (its metrics: files_touched, dispersion, "
                          "change_locality, cochange_novelty_ratio)\n";

  AcceptedDeviations accepted(dir_);
  ::testing::internal::CaptureStderr();
  // Only entry 5 has expired. The unknown names are told after its removal, as entries 1, 2 and 4,
  // and all three stay in the file.
  EXPECT_EQ(accepted.cleanup_expired(), 1u);
  EXPECT_TRUE(accepted.is_accepted_in_context("ci", "run_duration"));
  // Entry 3 alone accepts ci/run_duration; no entry names ci/run_failed.
  EXPECT_FALSE(accepted.is_accepted_in_context("ci", "run_failed"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tavren: removed expired entry 5 (cii/x, expires_at 2025-01-01) from " + file().string() + "\n" + cii +
                ci + git);
  EXPECT_EQ(core::read_file(file()),
            core::to_indented(json::array({entries[0], entries[1], entries[2], entries[3], entries[5]})));

  // Asked before any clean-up, the object reads the file then, and tells the
  // same entries once, numbered as they now stand.
  AcceptedDeviations fresh(dir_);
  ::testing::internal::CaptureStderr();
  // The messages come out at the first read, whatever is asked, and the second question does not
  // repeat them.
  EXPECT_FALSE(fresh.is_accepted_in_context("coverage", "line_rate"));
  EXPECT_FALSE(fresh.is_accepted_in_context("ci", "run_failed"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), cii + ci + git);
}

// The file is the user's: linked from a shared place and protected, it stays
// linked and protected, and the shared file loses the expired entry.
TEST_F(AcceptedTest, CleanupRewritesTheLinkedFileAndKeepsItsMode) {
  core::set_clock([] { return at(2025, 3, 1, 12, 0, 0); });
  const fs::path shared = dir_ / "team" / "accepted.json";
  fs::create_directories(shared.parent_path());
  const json before = json::array({entry({{"expires_at", "2025-01-01"}}), entry({{"metric", "dispersion"}})});
  // 0444 leaves even the owner no write permission; the rewrite must still go through and leave
  // the mode as it was.
  for (mode_t mode : {0640, 0444}) {
    core::write_file_atomic(shared, core::to_indented(before));
    ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
    // remove clears the link of the previous round. The relative target resolves from dir_ to the
    // shared file.
    fs::remove(file());
    fs::create_symlink("team/accepted.json", file());

    AcceptedDeviations accepted(dir_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(accepted.cleanup_expired(), 1u);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(core::read_file(shared), core::to_indented(json::array({before[1]})));
    struct stat st;
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// A file that cannot be rewritten (here: a child may write no file above
// 1,000 bytes, as on a full disk) leaves the file as it was and the run going;
// the expired entry counts as gone for this run all the same.
TEST_F(AcceptedTest, ARewriteThatFailsIsToldAndCostsTheRunNothing) {
  core::set_clock([] { return at(2025, 3, 1, 12, 0, 0); });
  write(json::array({entry({{"expires_at", "2025-01-01"}}),
                     entry({{"metric", "dispersion"}, {"note", std::string(2000, 'n')}})}));
  const std::string text = core::read_file(file());
  const fs::path told = dir_ / "stderr.txt";
  // The limit is set in a child process so that the test runner itself is never bound by it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's stderr goes to a file that the parent reads after waitpid; exit codes 64 and 65
    // mark a failed set-up, not a failed check.
    const int err = ::open(told.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || ::dup2(err, 2) < 0) ::_exit(64);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(65);
    // Each failed check sets its own bit, so one exit status reports all of them; the message at
    // the EXPECT below decodes the bits.
    int code = 0;
    try {
      AcceptedDeviations accepted(dir_);
      if (accepted.cleanup_expired() != 1) code |= 1;
      if (accepted.is_accepted_in_context("git", "files_touched")) code |= 2;
      if (!accepted.is_accepted_in_context("git", "dispersion")) code |= 4;
    } catch (...) {
      code |= 8;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: count, 2: expired entry accepted, 4: kept entry lost, 8: thrown";
  // The failed rewrite leaves the file's bytes exactly as they were.
  EXPECT_EQ(core::read_file(file()), text);
  const std::string lines = core::read_file(told);
  const std::string prefix = "tavren: expired entry 1 (git/files_touched, expires_at 2025-01-01) of " +
                             file().string() + " no longer counts, but stays in the file\n" +
                             "tavren: cannot remove the expired entries from " + file().string() + ": ";
  // The text after the prefix comes from the failed write and is not checked. Exactly two lines,
  // the prefix's own, must be written.
  EXPECT_EQ(lines.substr(0, prefix.size()), prefix);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
}

TEST_F(AcceptedTest, CleanupWithoutExpiryLeavesTheBytesAlone) {
  core::set_clock([] { return at(2025, 3, 1, 12, 0, 0); });
  // Compact text, unlike the indented form write(json) gives, so any rewrite would show in the
  // bytes even with the same entries.
  const std::string text = R"([{"family":"git","metric":"files_touched","expires_at":"2030-01-01T00:00:00Z"}])";
  write(text);
  AcceptedDeviations accepted(dir_);
  EXPECT_EQ(accepted.cleanup_expired(), 0u);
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
      {R"([{"family": "git", "metric": "m", "commit": false}])", " entry 1: 'commit' must be a text, not boolean"},
      {R"([{"family": "git", "metric": "m", "expires_at": 20250101}])",
       " entry 1: 'expires_at' must be a text, not number"},
      {R"([{"family": "git", )", ""},
  };
  // One object serves every case. A refused read must leave nothing kept, or the next case's first
  // question would not reread and throw.
  AcceptedDeviations accepted(dir_);
  for (const auto& c : cases) {
    write(std::string(c.text));
    // Both the first read by a question and the read by the clean-up refuse the file, and neither
    // changes it.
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

// Times in any other form would compare as text and expire, or never expire,
// by accident: they are refused before anything is removed.
TEST_F(AcceptedTest, TimesOutsideTheDocumentedFormsAreRefused) {
  core::set_clock([] { return at(2025, 3, 1, 12, 0, 0); });
  // Each value breaks one rule: a non-ISO form, a blank, words, a day February lacks, or a
  // one-digit month. Others have no Z or an offset, lowercase t and z, hour 24, no seconds, a
  // point without decimals, or seven decimals. The last two are a month alone and month 13.
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"expires_at", "01/07/2030"},
      {"expires_at", " 2030-01-01"},
      {"expires_at", "tomorrow"},
      {"expires_at", "July 2030"},
      {"expires_at", "2030-02-30"},
      {"expires_at", "2030-1-01"},
      {"expires_at", "2030-01-01T00:00:00"},
      {"expires_at", "2030-01-01T00:00:00+00:00"},
      {"expires_at", "2030-01-01t00:00:00z"},
      {"expires_at", "2030-01-01T24:00:00Z"},
      {"expires_at", "2030-01-01T00:00Z"},
      {"expires_at", "2030-01-01T00:00:00.Z"},
      {"expires_at", "2030-01-01T00:00:00.1234567Z"},
      {"expires_at", "2030-01-01 "},
      {"since", "2025-01"},
      {"until", "2025-13-01"},
  };
  AcceptedDeviations accepted(dir_);
  for (const auto& c : cases) {
    // An expired entry first: nothing goes while the file is refused.
    const std::string text = core::to_indented(
        json::array({entry({{"expires_at", "2020-01-01"}}), entry({{"metric", "dispersion"}, {c.key, c.value}})}));
    write(text);
    try {
      accepted.cleanup_expired();
      ADD_FAILURE() << c.key << " " << c.value << ": accepted";
    } catch (const core::TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                file().string() + " entry 2: '" + c.key +
                    "' must be a date (YYYY-MM-DD) or a UTC time (YYYY-MM-DDTHH:MM:SSZ, the seconds with up to six "
                    "decimals), not \"" + c.value + "\"");
    }
    // Entry 1 expired in 2020, yet the refused file keeps it.
    EXPECT_EQ(core::read_file(file()), text) << c.value;
  }
  // The forms that are taken, with a leap day.
  write(json::array({entry({{"since", "2024-02-29"},
                            {"until", "2030-01-01T00:00:00.123456Z"},
                            {"expires_at", "2030-01-01T23:59:59Z"}})}));
  // Nothing expires, since the expiry lies in 2030; the leap day 2024-02-29 is taken as a real
  // date.
  EXPECT_EQ(accepted.cleanup_expired(), 0u);
  // The event time falls after since (2024-02-29) and before until (in 2030), so the entry accepts
  // it.
  EXPECT_TRUE(accepted.is_accepted_in_context("git", "files_touched", "", "2024-03-25T11:05:20Z"));
}

TEST_F(AcceptedTest, MissingRequiredKeyIsAKeyError) {
  write(std::string(R"([{"family": "git"}])"));
  AcceptedDeviations accepted(dir_);
  try {
    accepted.is_accepted_in_context("git", "m");
    FAIL() << "no error";
  } catch (const core::KeyError& e) {
    // The error names the missing key on its own, besides the file and entry in its text.
    EXPECT_EQ(e.key(), "metric");
    EXPECT_NE(std::string(e.what()).find(file().string() + " entry 1"), std::string::npos) << e.what();
  }
}

TEST_F(AcceptedTest, AFolderInPlaceOfTheFileIsAnError) {
  fs::create_directories(file());
  AcceptedDeviations accepted(dir_);
  // A folder where the file should be is not taken for a missing file; reading it fails with a
  // system_error.
  EXPECT_THROW(accepted.is_accepted_in_context("git", "m"), std::system_error);
}

}  // namespace
}  // namespace tavren::accepted
