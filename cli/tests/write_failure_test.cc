// A phase of the built tavren that cannot write: its folder read-only, a cap
// on the size of the files it may write (RLIMIT_FSIZE, as a full disk fails a
// write), or a small file system of its own that fills up (tmpfs, where the
// machine lets a test mount one). After a first good run and new events, the
// phases before it run, then it fails: with one error line (after the line
// of the family that failed, with `phase2 --parallel`), its folder's files
// byte for byte as they were, the knowledge base as it was and nothing left
// behind; once the failure is lifted, the same phase runs.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "event_text.h"
#include "shared_workdir.h"
#include "workdir_check.h"

namespace tavren_test {
namespace {

namespace fs = std::filesystem;

enum class Way { kReadOnlyFolder, kFileSizeLimit, kFullDisk };

struct WriteFailure {
  const char* name;
  int phase;
  Way way;
  // kFileSizeLimit: the largest file in bytes; kFullDisk: the room the
  // phase's own file system has beside what it holds, in pages of 4 KiB,
  // after the new advisory.json when `phase` is 5.
  std::uint64_t size;
  // The line after "tavren: error: ", "<DIR>" for the work directory; a "*"
  // at its end stands for any rest (what the system said, which SQLite does
  // not always keep).
  std::string error;
  // The generated history: longer where the phase must write more than the
  // cap lets it.
  int commits = 30;
  // More arguments of the failing command, and the lines it prints before
  // its error line ("<DIR>" as above).
  std::vector<std::string> args = {};
  std::string lines_before = "";
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

const WriteFailure kCases[] = {
    {"Phase2ReadOnly", 2, Way::kReadOnlyFolder, 0,
     "cannot create a temporary file for <DIR>/phase2/git_signals.json: Permission denied"},
    {"Phase3ReadOnly", 3, Way::kReadOnlyFolder, 0,
     "cannot create a temporary file for <DIR>/phase3/explanations.json: Permission denied"},
    // The knowledge base, its log and shared-memory file are there and
    // writable: the run counts what it sees and fails at its summary, before
    // the knowledge base commits.
    {"Phase4ReadOnly", 4, Way::kReadOnlyFolder, 0,
     "cannot create a temporary file for <DIR>/phase4/phase4_summary.json: Permission denied"},
    {"Phase5ReadOnly", 5, Way::kReadOnlyFolder, 0,
     "cannot create a temporary file for <DIR>/phase5/advisory.json: Permission denied"},
    {"Phase2FileSizeLimit", 2, Way::kFileSizeLimit, 8 << 10,
     "cannot write <DIR>/phase2/git_signals.json: File too large"},
    // The files of git and ci (some 56 and 97 KB) are made, the testing file
    // (some 125 KB) is not: none of the three changes. In both modes, and
    // with --parallel the families that did not fail write nothing either.
    {"Phase2FileSizeLimitInALaterFamily", 2, Way::kFileSizeLimit, 100 << 10,
     "cannot write <DIR>/phase2/testing_signals.json: File too large"},
    {"Phase2FileSizeLimitInALaterFamilyParallel", 2, Way::kFileSizeLimit, 100 << 10,
     "phase 2 failed for 1 of 10 families (testing), so it left <DIR>/phase2 as it was", 30, {"--parallel", "4"},
     "  [Phase 2] testing failed: cannot write <DIR>/phase2/testing_signals.json: File too large\n"},
    // Room for the new files of git and ci (14 and 24 pages), which wait
    // beside the files they replace, not for testing's.
    {"Phase2FullDisk", 2, Way::kFullDisk, 40,
     "cannot write <DIR>/phase2/testing_signals.json: No space left on device"},
    {"Phase3FileSizeLimit", 3, Way::kFileSizeLimit, 64 << 10,
     "cannot write <DIR>/phase3/explanations.json: File too large"},
    // The knowledge base cannot even open its shared-memory file ...
    {"Phase4FileSizeLimitAtOpen", 4, Way::kFileSizeLimit, 1 << 10,
     "<DIR>/phase4/knowledge.db: disk I/O error (File too large)"},
    // ... or fails once its log outgrows the cap, part-way through writing
    // the run (which counts 23 patterns and promotes 11).
    {"Phase4FileSizeLimitInTheRun", 4, Way::kFileSizeLimit, 48 << 10,
     "<DIR>/phase4/knowledge.db: disk I/O error*", 120},
    {"Phase5FileSizeLimit", 5, Way::kFileSizeLimit, 64 << 10,
     "cannot write <DIR>/phase5/advisory.json: File too large"},
    {"Phase3FullDisk", 3, Way::kFullDisk, 4, "cannot write <DIR>/phase3/explanations.json: No space left on device"},
    {"Phase4FullDisk", 4, Way::kFullDisk, 4,
     "<DIR>/phase4/knowledge.db: database or disk is full (No space left on device)"},
    // Room for the new advisory.json, not for its evidence and texts beside it.
    {"Phase5FullDisk", 5, Way::kFullDisk, 1, "cannot write <DIR>/phase5/evidence.json: No space left on device"},
};

constexpr std::uint64_t kPage = 4096;

std::uint64_t pages(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage; }

// A private mount namespace for this process and the children it starts, so
// that a tmpfs mounted in it is seen by nobody else and goes with it. False
// where the machine does not allow it.
bool private_mounts() {
  static const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

class WriteFailureTest : public ::testing::TestWithParam<WriteFailure> {
 protected:
  // The case's folder gives its folders back their permissions as it goes;
  // a file system mounted inside it must go first.
  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

  void run_ok(const std::vector<std::string>& args) {
    const Outcome o = run_tavren(args, base_ / "scratch");
    ASSERT_EQ(o.code, 0) << o.err;
  }

  // Mounts a tmpfs on `folder` holding what the folder held and `room`
  // pages more.
  void mount_small_disk(const fs::path& folder, std::uint64_t room) {
    if (!private_mounts()) GTEST_SKIP() << "no private mount namespace here (it needs root)";
    const fs::path kept = base_ / "kept";
    fs::copy(folder, kept, fs::copy_options::recursive);
    std::uint64_t held = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(kept)) held += pages(e.file_size());
    const std::string options = "size=" + std::to_string((held + room) * kPage);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "tmpfs cannot be mounted here";
    }
    mounted_ = folder.string();
    for (const fs::directory_entry& e : fs::directory_iterator(kept)) fs::copy(e.path(), folder / e.path().filename());
  }

  const CaseFolder folder_;
  const fs::path base_ = folder_.path();
  std::string mounted_;
};

TEST_P(WriteFailureTest, LeavesThePreviousFilesWhole) {
  const WriteFailure& c = GetParam();
  const fs::path dir = base_ / "work";
  const fs::path folder = dir / ("phase" + std::to_string(c.phase));
  const std::string phase = "phase" + std::to_string(c.phase);
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, c.commits, 3));
  // New events, so that every phase would write something new.
  core::write_file_atomic(dir / "events" / "zz1.json",
                          commit_text("late-commit", R"({"commit_hash": "f00d", "files": ["a")" + many_paths() + "]}",
                                      R"(, "attestation": {"commit_hash": "f00d"})"));
  core::write_file_atomic(dir / "events" / "zz2.json",
                          ci_run_text("late-run", R"({"trigger": {"commit_sha": "f00d"}, )"
                                                  R"("timing": {"duration_seconds": 9000.0}})"));
  for (int p = 2; p < c.phase; ++p) run_ok({"phase" + std::to_string(p), dir.string()});
  if (c.phase == 5 && c.way == Way::kFullDisk) {
    // The room is counted from the new advisory, which a copy shows; the
    // previous files are those of an earlier, smaller advisory.
    const fs::path probe = base_ / "probe";
    fs::copy(dir, probe, fs::copy_options::recursive);
    run_ok({"phase5", probe.string()});
    const std::uint64_t advisory = fs::file_size(probe / "phase5" / "advisory.json");
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
      core::write_file_atomic(e.path(), "\"an earlier " + e.path().filename().string() + "\"\n");
    }
    mount_small_disk(folder, pages(advisory) + c.size);
  } else if (c.way == Way::kFullDisk) {
    mount_small_disk(folder, c.size);
  }
  if (IsSkipped()) return;

  const Files before = output_files(dir, phase);
  const KbRows rows_before = kb_rows(dir / "phase4" / "knowledge.db");
  ChildOptions options;
  if (c.way == Way::kReadOnlyFolder) {
    if (!read_only_folders_hold(base_ / "scratch")) GTEST_SKIP() << "read-only folders do not hold for this user";
    options.obey_permissions = true;
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  if (c.way == Way::kFileSizeLimit) options.file_size_limit = c.size;

  std::vector<std::string> args = {phase, dir.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome o = run_tavren(args, base_ / "scratch", options);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  ASSERT_FALSE(o.timed_out);
  for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
  EXPECT_EQ(o.code, 1) << o.err;
  std::string want = c.lines_before + "tavren: error: " + c.error + "\n";
  for (std::size_t at; (at = want.find("<DIR>")) != std::string::npos;) want.replace(at, 5, dir.string());
  if (want.size() > 1 && want[want.size() - 2] == '*') {
    want.resize(want.size() - 2);
    EXPECT_EQ(o.err.substr(0, want.size()), want);
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line";
  } else {
    EXPECT_EQ(o.err, want);
  }
  EXPECT_EQ(o.out, "");

  Files after = output_files(dir, phase);
  Files expected = before;
  if (c.phase == 4) {
    // The knowledge base is compared by its rows.
    expected.erase("phase4/knowledge.db");
    after.erase("phase4/knowledge.db");
  }
  for (const std::string& change : changed_files(expected, after)) ADD_FAILURE() << change;
  for (const std::string& problem : unsound_outputs(dir)) ADD_FAILURE() << problem;
  const KbRows rows_after = kb_rows(dir / "phase4" / "knowledge.db");
  for (const std::string& problem : lost_rows(rows_before, rows_after)) ADD_FAILURE() << problem;
  // A failed phase-4 run is one that never was: nothing of it stays.
  EXPECT_EQ(rows_after.rows, rows_before.rows);

  // Lifted, the phase runs and leaves nothing of the failed run behind (a
  // full disk goes with its mount).
  if (c.way == Way::kFullDisk) return;
  run_ok(args);
  for (const std::string& problem : unsound_outputs(dir)) ADD_FAILURE() << problem;
  for (const std::string& problem : lost_rows(rows_after, kb_rows(dir / "phase4" / "knowledge.db"))) {
    ADD_FAILURE() << problem;
  }
}

// A first phase 4, on a work directory without a knowledge base, whose own
// file system fills up as it writes: it fails with one line and leaves no
// knowledge base, nothing beside it and no hidden file; once there is room,
// it runs.
TEST_F(WriteFailureTest, AFirstPhaseFourOnAFullDiskLeavesNoKnowledgeBase) {
  const fs::path dir = base_ / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  const fs::path folder = dir / "phase4";
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const std::uint64_t room : {1, 8, 24}) {
    SCOPED_TRACE(std::to_string(room) + " pages of room");
    mount_small_disk(folder, room);
    if (IsSkipped()) return;
    const Outcome o = run_tavren({"phase4", dir.string()}, base_ / "scratch");
    ASSERT_FALSE(o.timed_out);
    for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.err.rfind("tavren: error: ", 0), 0u) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    EXPECT_TRUE(fs::is_empty(folder)) << "left " << fs::directory_iterator(folder)->path();
    ASSERT_EQ(::umount2(mounted_.c_str(), MNT_DETACH), 0);
    mounted_.clear();
    fs::remove_all(base_ / "kept");
  }
  run_ok({"phase4", dir.string()});
  EXPECT_TRUE(fs::exists(folder / "knowledge.db"));
  for (const std::string& problem : unsound_outputs(dir)) ADD_FAILURE() << problem;
}

// A phase's folder sticky (mode 1777) and another user's, holding one file of
// that user among the phase's (a folder a team shares): the phase may make
// its files there, but not give one of them that user's file's name. That is
// seen before any of its files takes its name: every file is as it was, in
// both modes of phase 2, and under `run`, which looks at phase 5's names
// before phase 2 starts, in every phase's folder, nothing counted.
TEST_F(WriteFailureTest, AnotherUsersFileInAStickyFolderLeavesEveryFileAsItWas) {
  if (!read_only_folders_hold(base_ / "scratch")) GTEST_SKIP() << "the privilege to override cannot be dropped here";
  constexpr uid_t kOther = 65534;
  auto theirs = [](const std::string& folder, const std::string& file) {
    return "cannot replace <DIR>/" + folder + "/" + file + ": it belongs to another user, in the sticky folder <DIR>/" +
           folder + " of another user: Operation not permitted";
  };
  const struct {
    std::vector<std::string> args;  // "<DIR>" stands for the work directory
    const char* folder;
    const char* theirs;
    std::string error;
  } cases[] = {
      {{"phase2", "<DIR>"}, "phase2", "testing_signals.json", theirs("phase2", "testing_signals.json")},
      {{"phase2", "<DIR>", "--parallel", "4"}, "phase2", "testing_signals.json",
       "phase 2 failed for 1 of 10 families (testing), so it left <DIR>/phase2 as it was"},
      {{"run", "<DIR>"}, "phase5", "chat.txt", theirs("phase5", "chat.txt")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const fs::path dir = base_ / ("work" + std::to_string(i));
    auto with_dir = [&](std::string text) {
      for (std::size_t at; (at = text.find("<DIR>")) != std::string::npos;) text.replace(at, 5, dir.string());
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(with_dir(arg));
    SCOPED_TRACE(args[0] + (args.size() > 2 ? " --parallel" : "") + " in a sticky " + c.folder);
    ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
    core::write_file_atomic(dir / "events" / "zz1.json",
                            commit_text("late-commit", R"({"commit_hash": "f00d", "files": ["a", "b"]})"));
    // Earlier files that no run writes again, so that any file replaced shows.
    const fs::path folder = dir / c.folder;
    ASSERT_TRUE(fs::exists(folder / c.theirs));
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
      core::write_file_atomic(e.path(), "\"an earlier " + e.path().filename().string() + "\"\n");
    }
    ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(::chown((folder / c.theirs).c_str(), kOther, kOther), 0);
    const Files before = output_files(dir);

    ChildOptions options;
    options.obey_permissions = true;
    const Outcome o = run_tavren(args, base_ / "scratch", options);
    ASSERT_FALSE(o.timed_out);
    for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
    EXPECT_EQ(o.code, 1) << o.err;
    const std::string last = "tavren: error: " + with_dir(c.error) + "\n";
    EXPECT_EQ(o.err.substr(o.err.size() - std::min(o.err.size(), last.size())), last) << o.err;
    EXPECT_EQ(o.out, "");
    for (const std::string& change : changed_files(before, output_files(dir))) ADD_FAILURE() << change;
    for (const std::string& problem : unsound_outputs(dir)) ADD_FAILURE() << problem;
  }
}

// A phase5/ that a team shares (mode 0777, not sticky) holding root's files,
// 0600, where the file system swaps no files (renameat2 refused, as network
// file systems refuse it), and another user runs phase 5: each file can be
// neither swapped, nor linked (the system protects links to another user's
// files) nor copied (this user may not read it), so it is moved aside while
// its new file takes the name. `tavren phase5` and `tavren run` both end
// with exit code 0, every file of phase5/ new and this user's, nothing
// hidden left behind.
TEST_F(WriteFailureTest, AnotherUsersUnreadableFilesAreReplacedWhereNothingSwaps) {
  if (::geteuid() != 0) GTEST_SKIP() << "running tavren as another user needs root";
  constexpr const char* kStrace = "/usr/bin/strace";
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  constexpr uid_t kOther = 65534;
  // LeakSanitizer cannot work under a tracer: it is off for these runs.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto without_swaps_as_another_user = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kStrace, "-f", "-o", "/dev/null", "-E",
                                     std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
                                     "-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL", kSetpriv,
                                     "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                                     "--clear-groups", tavren_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  if (::access(kStrace, X_OK) != 0 || ::access(kSetpriv, X_OK) != 0 ||
      Child(without_swaps_as_another_user({"--help"}), base_ / "scratch").wait().code != 0) {
    GTEST_SKIP() << "tavren cannot be run as another user under " << kStrace << " here";
  }
  for (const char* command : {"phase5", "run"}) {
    SCOPED_TRACE(command);
    const fs::path dir = base_ / (std::string("work-") + command);
    ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
    // Earlier files that no run writes again, so that any file left shows.
    const fs::path phase5 = dir / "phase5";
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(phase5)) {
      files.push_back(e.path());
      core::write_file_atomic(e.path(), "\"an earlier " + e.path().filename().string() + "\"\n");
    }
    ASSERT_GE(files.size(), 3u);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kOther, kOther), 0) << e.path();
    }
    ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown(phase5.c_str(), 0, 0), 0);
    fs::permissions(phase5, fs::perms::all);
    for (const fs::path& file : files) {
      ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }

    const Outcome o = Child(without_swaps_as_another_user({command, dir.string()}), base_ / "scratch").wait();
    ASSERT_FALSE(o.timed_out);
    for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err.find("tavren: error"), std::string::npos) << o.err;
    for (const fs::path& file : files) {
      struct stat st;
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_uid, kOther) << file;
      EXPECT_EQ(core::read_file(file).rfind("\"an earlier ", 0), std::string::npos) << file;
    }
    for (const std::string& problem : unsound_outputs(dir)) ADD_FAILURE() << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(Robustness, WriteFailureTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WriteFailure>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tavren_test
