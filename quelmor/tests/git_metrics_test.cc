/*
 * Tests the git engine of Quelmor at two levels: the static per-commit helpers (path dispersion,
 * co-change pairs, commit input, per-event metrics) on hand-built values, and whole runs over
 * event files in a temporary work directory. The fixture writes each event as its own JSON file
 * under events/, and the runs read them back and write phase2/git_signals.json. Several tests pin
 * exact numbers, so changing a formula or how values print shows up here first. The error tests
 * check that the first failing commit decides the error and that a failed run leaves any earlier
 * signal file as it was.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "quelmor/quelmor.h"
#include "tavren_test/temp_dir.h"

namespace quelmor {
namespace {

namespace fs = std::filesystem;
using core::json;

// Fixture over a temporary directory: it writes git and other events as files for the run tests
// and builds GitCommit values directly for the tests that call _git_signals without reading files.
class GitRunTest : public tavren_test::TempDirTest {
 protected:
  // write_event opens files under events/ with a plain ofstream, which does not create folders, so
  // the folder has to exist before any test writes.
  void SetUp() override { fs::create_directories(dir_ / "events"); }

  void write_event(const std::string& name, const json& event) {
    // The ofstream is a temporary, so the file is flushed and closed when this statement ends,
    // before any run reads it.
    std::ofstream(dir_ / "events" / (name + ".json")) << event.dump();
  }
  static json git_event(const std::string& id, const std::string& at, const std::vector<std::string>& files) {
    return {{"event_id", id},
            {"source_family", "version_control"},
            {"source_type", "git"},
            {"observed_at", at},
            {"payload", {{"files", files}}}};
  }
  // Sorts the paths the way _git_commit_input returns them but does not remove duplicates, so
  // callers pass each path once.
  static GitCommit commit(const std::string& id, std::vector<std::string> paths) {
    GitCommit c;
    std::sort(paths.begin(), paths.end());
    c.paths = std::move(paths);
    c.event_id = json(id);
    return c;
  }
  // The suffixes start at 100, so every number has three digits and text order matches number
  // order: "big/100" up to "big/130" for n = 31.
  static std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int k = 0; k < n; ++k) out.push_back(prefix + std::to_string(100 + k));
    return out;
  }
  // "event:metric=observed" for every signal.
  static std::vector<std::string> summary(const json& signals) {
    std::vector<std::string> out;
    for (const json& s : signals) {
      out.push_back(s["event_ref"].get<std::string>() + ":" + s["metric"].get<std::string>() + "=" +
                    core::to_store(s["observed"]));
    }
    return out;
  }
  std::string signal_file() { return core::read_file(dir_ / "phase2" / "git_signals.json"); }
};

TEST(GitMetricsTest, DispersionBucketsByFirstPosixComponent) {
  struct Case {
    std::vector<std::string> files;
    double expected;
  };
  // The expected value is the base-2 entropy of the first path components:
  // {"src","src","docs","README"} has shares 1/2, 1/4 and 1/4, giving 0.5·1 + 0.25·2 + 0.25·2 =
  // 1.5. Four distinct components give 2.0, and no paths give 0.0.
  const Case cases[] = {
      {{}, 0.0},
      {{"README", "LICENSE"}, 1.0},
      {{"src/a", "src/b"}, 0.0},
      {{"src/a", "src/b", "docs/x", "README"}, 1.5},
      {{"/etc/x", "/usr/y", "///z"}, 0.0},       // all "/"
      {{"/etc/x", "//etc/y"}, 1.0},              // "/" and "//"
      {{"//a", "//b/c"}, 0.0},
      {{"./src/a", "src/b", "src//c", "src/./d"}, 0.0},
      {{"", ".", "./", "_root/x"}, 0.0},          // all "_root"
      {{"../x", "..", "x", "y"}, 1.5},            // ".." is a component
      {{"a\\b", "a/c"}, 1.0},                     // a backslash does not split
      {{"a", "b", "c", "d"}, 2.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quelmor::_dispersion(c.files), c.expected) << ::testing::PrintToString(c.files);
  }
}

TEST(GitMetricsTest, CochangePairsAreSortedAndComplete) {
  auto pairs = Quelmor::_cochange_pairs(std::vector<std::string>{"b", "c", "a"});
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(pairs, (std::vector<P>{{"a", "b"}, {"a", "c"}, {"b", "c"}}));
  // A list of n paths gives n(n-1)/2 pairs: 10 → 45, 30 → 435, and one path gives none.
  std::vector<std::string> ten, thirty, one = {"x"};
  for (int k = 0; k < 10; ++k) ten.push_back(std::to_string(k));
  for (int k = 0; k < 30; ++k) thirty.push_back(std::string("f") + std::to_string(k));
  EXPECT_EQ(Quelmor::_cochange_pairs(ten).size(), 45u);
  EXPECT_EQ(Quelmor::_cochange_pairs(thirty).size(), 435u);
  EXPECT_TRUE(Quelmor::_cochange_pairs(one).empty());
}

TEST(GitMetricsTest, CommitInputAndItsErrors) {
  GitCommit c = Quelmor::_git_commit_input(
      {{"event_id", "x"}, {"payload", {{"files", {"b", "a", "b"}}}}});
  EXPECT_EQ(c.paths, (std::vector<std::string>{"a", "b"}));  // duplicates once
  EXPECT_EQ(c.event_id, json("x"));
  // A payload without "files" gives no paths, and an event without event_id gives an empty
  // optional rather than an error.
  GitCommit bare = Quelmor::_git_commit_input({{"payload", json::object()}});
  EXPECT_TRUE(bare.paths.empty());
  EXPECT_FALSE(bare.event_id.has_value());

  // Only a missing payload is a KeyError. Every payload of the wrong shape below is a TypeError.
  EXPECT_THROW(Quelmor::_git_commit_input({{"event_id", "x"}}), core::KeyError);
  const json bad_payloads[] = {
      json::array(),
      {{"files", nullptr}},
      {{"files", "src/a"}},  // a text is not taken apart into characters
      {{"files", {{"a", 1}}}},
      {{"files", {"a", 5}}},
  };
  for (const json& payload : bad_payloads) {
    EXPECT_THROW(Quelmor::_git_commit_input({{"payload", payload}}), core::TypeError) << payload.dump();
  }
}

TEST(GitMetricsTest, PerEventOperations) {
  // files_touched counts distinct paths, so the repeated README counts once (4). The components
  // src, src, docs and README give dispersion 1.5.
  json metrics = Quelmor::_git_metrics({{"payload", {{"files", {"src/a", "src/b", "docs/x", "README", "README"}}}}});
  EXPECT_EQ(core::to_store(metrics), R"({"files_touched": 4, "dispersion": 1.5})");

  // Empty window: novelty 1.0 even for a single path.
  json one = {{"payload", {{"files", {"a"}}}}};
  json m = json::object();
  EXPECT_EQ(core::to_store(Quelmor::_git_extended_metrics(one, m, {})),
            R"({"change_locality": 0.0, "cochange_novelty_ratio": 1.0})");

  // A window entry holds the paths {a, b} and the pair (a, b). For {a, b, c}, two of three paths
  // are in the window (locality 2/3) and two of the three pairs (a,c) and (b,c) are new (novelty
  // 2/3).
  std::vector<GitWindowEntry> window = {{{"a", "b"}, {{"a", "b"}}, json::object()}};
  json m1 = json::object();
  EXPECT_EQ(Quelmor::_git_extended_metrics(one, m1, window)["cochange_novelty_ratio"], 1.0);
  json abc = {{"payload", {{"files", {"c", "b", "a"}}}}};
  json m2 = Quelmor::_git_metrics(abc);
  // The extended metrics are added to m2 in place. The check reads m2, not the return value.
  Quelmor::_git_extended_metrics(abc, m2, window);
  EXPECT_EQ(core::to_store(m2),
            R"({"files_touched": 3, "dispersion": 1.584962500721156, "change_locality": 0.6666666666666666, )"
            R"("cochange_novelty_ratio": 0.6666666666666666})");
}

TEST_F(GitRunTest, MetricsAlongTheWindow) {
  Quelmor engine(dir_, 50, 1);
  std::vector<std::string> thirty_one = numbered("big/", 31);
  std::vector<std::string> thirty(thirty_one.begin(), thirty_one.end() - 1);
  // With a minimum baseline of one, c1 has nothing to be judged against and gives no signals, so
  // the summary starts at c2.
  json signals = signals_json(engine._git_signals({
      commit("c1", {"a", "b"}),        // first commit: novelty 1.0 from the empty window
      commit("c2", {"a", "b", "c"}),   // (a,c), (b,c) new: 2/3
      commit("c3", {"b", "a"}),        // all seen: 0.0
      commit("c4", {}),                // no paths: 0, 0.0, 0.0, no novelty
      commit("c5", thirty),            // 435 pairs, all new
      commit("c6", thirty_one),        // no pairs, no novelty
      commit("c7", {thirty_one.back()}),  // the 31st path counts as recent
  }));
  // Locality for c6 is 30/31 ≈ 0.9677, because c5 touched every path but the 31st. For c7 it is
  // 1.0, because c6 touched that path. All "big/…" paths share one component, so their dispersion
  // is 0.0.
  EXPECT_EQ(summary(signals), (std::vector<std::string>{
                                  "c2:files_touched=3", "c2:dispersion=1.584962500721156",
                                  "c2:change_locality=0.6666666666666666",
                                  "c2:cochange_novelty_ratio=0.6666666666666666",
                                  "c3:files_touched=2", "c3:dispersion=1.0", "c3:change_locality=1.0",
                                  "c3:cochange_novelty_ratio=0.0",
                                  "c4:files_touched=0", "c4:dispersion=0.0", "c4:change_locality=0.0",
                                  "c5:files_touched=30", "c5:dispersion=0.0", "c5:change_locality=0.0",
                                  "c5:cochange_novelty_ratio=1.0",
                                  "c6:files_touched=31", "c6:dispersion=0.0",
                                  "c6:change_locality=0.967741935483871",
                                  "c7:files_touched=1", "c7:dispersion=0.0", "c7:change_locality=1.0",
                              }));
  // c2's novelty baseline is c1's 1.0.
  EXPECT_EQ(core::to_store(signals[3]["baseline"]["median"]), "1.0");
}

TEST_F(GitRunTest, SampleCountIsTheWindowFill) {
  // c6 is the first commit with five earlier commits (c1 to c5). From c7 on, six earlier commits
  // fill the window of six, and c8 is judged against c2 to c7.
  Quelmor engine(dir_, 6, 5);
  std::vector<GitCommit> commits = {commit("c1", {"solo"})};
  for (int k = 2; k <= 8; ++k) commits.push_back(commit("c" + std::to_string(k), {"a", "b"}));
  json signals = signals_json(engine._git_signals(commits));
  std::vector<std::string> got;
  for (const json& s : signals) {
    got.push_back(s["event_ref"].get<std::string>() + ":" + s["metric"].get<std::string>() + ":" +
                  core::to_store(s["confidence"]["sample_count"]) + ":" +
                  s["confidence"]["status"].get<std::string>());
  }
  // c6 has four novelty values in its window of five: no novelty signal. c7
  // has five in six entries and reports six; the window of six is then full.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "c6:files_touched:5:accumulating", "c6:dispersion:5:accumulating",
                     "c6:change_locality:5:accumulating",
                     "c7:files_touched:6:sufficient", "c7:dispersion:6:sufficient",
                     "c7:change_locality:6:sufficient", "c7:cochange_novelty_ratio:6:sufficient",
                     "c8:files_touched:6:sufficient", "c8:dispersion:6:sufficient",
                     "c8:change_locality:6:sufficient", "c8:cochange_novelty_ratio:6:sufficient",
                 }));
}

TEST_F(GitRunTest, WritesEmptyListWithoutGitEventsOrWithTooFew) {
  Quelmor engine(dir_);
  core::write_file_atomic(dir_ / "phase2" / "git_signals.json", "stale");
  // With no events the run still replaces the stale file, with an empty list.
  EXPECT_TRUE(engine.run_git().empty());
  EXPECT_EQ(signal_file(), "[]");

  core::write_file_atomic(dir_ / "phase2" / "git_signals.json", "stale");
  write_event("ci", {{"event_id", "ci1"}, {"source_family", "ci"}, {"payload", json::object()}});
  for (int k = 1; k <= 5; ++k) {
    write_event("g" + std::to_string(k), git_event("g" + std::to_string(k), "2024-01-0" + std::to_string(k), {"a"}));
  }
  // The ci event is not a git event, and the five commits with the default minimum baseline leave
  // none of them judged, so the list is again empty.
  EXPECT_TRUE(engine.run_git().empty());
  EXPECT_EQ(signal_file(), "[]");

  // A window of three never holds the five commits the minimum baseline asks for, so even a sixth
  // commit gives no signal.
  Quelmor tiny_window(dir_, 3, 5);
  write_event("g6", git_event("g6", "2024-01-06", {"a"}));
  EXPECT_TRUE(tiny_window.run_git().empty());
}

TEST_F(GitRunTest, JudgedCommitWithoutEventIdFailsAndKeepsTheOldFile) {
  for (int k = 1; k <= 5; ++k) {
    json e = git_event("g" + std::to_string(k), "2024-01-0" + std::to_string(k), {"a"});
    e.erase("event_id");  // never asked for: these only fill the window
    write_event("g" + std::to_string(k), e);
  }
  Quelmor engine(dir_);
  // Five commits are all baseline, so their missing event ids are never read.
  EXPECT_EQ(engine.run_git().size(), 0u);
  json sixth = git_event("g6", "2024-01-06", {"a"});
  sixth.erase("event_id");
  write_event("g6", sixth);
  core::write_file_atomic(dir_ / "phase2" / "git_signals.json", "previous");
  // The sixth commit is the first judged one and has no event_id. The run throws before it
  // replaces the file, so the text "previous" stays.
  EXPECT_THROW(engine.run_git(), core::KeyError);
  EXPECT_EQ(signal_file(), "previous");

  fs::remove(dir_ / "events" / "g6.json");
  // This event has no source_family, but source_type "git" is enough for the git engine to take
  // it. With g6 removed it becomes the judged sixth commit, and its missing payload is the error.
  write_event("g7", {{"event_id", "g7"}, {"source_type", "git"}, {"observed_at", "2024-01-07"}});
  try {
    engine.run_git();
    ADD_FAILURE() << "a git event without payload was accepted";
  } catch (const core::KeyError& e) {
    EXPECT_EQ(e.key(), "payload");
  }
  EXPECT_EQ(signal_file(), "previous");
}

// A commit-by-commit run meets a judged commit without event_id before a
// later commit without payload: that is the error it reports, in every run.
TEST_F(GitRunTest, FirstErrorInCommitOrderWins) {
  // From g6 on every commit is judged, so g7's missing event_id comes before g9's missing payload
  // in commit order.
  for (int k = 1; k <= 9; ++k) {
    json e = git_event(std::string("g") + std::to_string(k), std::string("2024-01-0") + std::to_string(k), {"a", "b"});
    if (k == 7) e.erase("event_id");
    if (k == 9) e.erase("payload");
    write_event(std::string("g") + std::to_string(k), e);
  }
  Quelmor engine(dir_);
  for (int pass = 0; pass < 2; ++pass) {
    try {
      if (pass == 0) engine.run_git();
      else engine.run_all();
      ADD_FAILURE() << "the run did not fail";
    } catch (const core::KeyError& e) {
      EXPECT_EQ(e.key(), "event_id") << e.what();
    }
  }
  std::string out;
  // The parallel run does not throw for a failing family. It passes the family and message to the
  // callback, which this test collects as the driver's lines.
  engine.run_all_parallel(2, [&](const std::string& family, const std::string& message) {
    out += "  [Phase 2] " + family + " failed: " + message + "\n";
  });
  EXPECT_NE(out.find("  [Phase 2] git failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("event_id"), std::string::npos) << out;
  // No earlier file existed, and the failed family writes none.
  EXPECT_FALSE(fs::exists(dir_ / "phase2" / "git_signals.json"));
}

TEST_F(GitRunTest, SignalFileByteExact) {
  // Hand-checked: the sixth commit is judged against five; novelty has only
  // three values in the window and gives no signal.
  write_event("1", git_event("e1", "2024-03-01T09:00:00Z", {"README"}));
  write_event("2", git_event("e2", "2024-03-02T09:00:00Z", {"LICENSE", "README"}));
  write_event("3", git_event("e3", "2024-03-03T09:00:00Z", {"src/a"}));
  write_event("4", git_event("e4", "2024-03-04T09:00:00Z", {"README", "LICENSE"}));
  write_event("5", git_event("e5", "2024-03-05T09:00:00Z", {"README", "src/a"}));
  // Listed first by name, last by time.
  write_event("0", git_event("e6", "2024-03-06T09:00:00Z", {"src/a", "src/b", "docs/x", "README"}));
  write_event("ci", {{"event_id", "ci1"}, {"source_family", "ci"}, {"source_type", "github_actions"},
                     {"observed_at", "2024-03-01T08:00:00Z"}, {"payload", json::object()}});
  // The default window is 50 with a minimum baseline of five, so only e6, last by time though
  // first by file name, is judged. The ci event is ignored.
  Quelmor engine(dir_);
  auto signals = engine.run_git();
  // files_touched has baseline 1,1,2,2,2: MAD 0, so the IQR (s[1]=1 to s[3]=2, so 1) is used, and
  // (4 − 2)·1.35/1 = 2.7. Dispersion has baseline 0,0,1,1,1 and gives (1.5 − 1)·1.35 = 0.675.
  // Locality has baseline 0, 0.5, 0, 1, 1 with median and MAD 0.5; e6 sees README and src/a but
  // not src/b and docs/x, so 0.5 gives a modified z-score of 0.
  EXPECT_EQ(signal_file(), R"([
  {
    "engine_id": "git",
    "source_type": "git",
    "metric": "files_touched",
    "window": {
      "type": "rolling",
      "size": 50
    },
    "baseline": {
      "mean": 1.6,
      "stddev": 0.4898979485566356,
      "median": 2,
      "mad": 0.0
    },
    "observed": 4,
    "deviation": {
      "measure": 2.7,
      "unit": "iqr_normalized",
      "degenerate": false
    },
    "confidence": {
      "sample_count": 5,
      "status": "accumulating"
    },
    "event_ref": "e6"
  },
  {
    "engine_id": "git",
    "source_type": "git",
    "metric": "dispersion",
    "window": {
      "type": "rolling",
      "size": 50
    },
    "baseline": {
      "mean": 0.6,
      "stddev": 0.4898979485566356,
      "median": 1.0,
      "mad": 0.0
    },
    "observed": 1.5,
    "deviation": {
      "measure": 0.675,
      "unit": "iqr_normalized",
      "degenerate": false
    },
    "confidence": {
      "sample_count": 5,
      "status": "accumulating"
    },
    "event_ref": "e6"
  },
  {
    "engine_id": "git",
    "source_type": "git",
    "metric": "change_locality",
    "window": {
      "type": "rolling",
      "size": 50
    },
    "baseline": {
      "mean": 0.5,
      "stddev": 0.4472135954999579,
      "median": 0.5,
      "mad": 0.5
    },
    "observed": 0.5,
    "deviation": {
      "measure": 0.0,
      "unit": "modified_zscore",
      "degenerate": false
    },
    "confidence": {
      "sample_count": 5,
      "status": "accumulating"
    },
    "event_ref": "e6"
  }
])");
  // The file's bytes equal the returned signals printed through signals_json and to_indented, so
  // the writer and the returned values agree.
  EXPECT_EQ(core::to_indented(signals_json(signals)), signal_file());
}

}  // namespace
}  // namespace quelmor
