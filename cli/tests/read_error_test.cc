// The built `tavren` when the system fails a read under it: the listing of a
// folder or the read of a file ends in an I/O error, injected by strace into
// the one folder or file that a case names. The command ends with exit code
// 1 and one error line that names that folder or file and the reason; it
// never takes the failure for an empty folder or for the end of a file. The
// files of the earlier runs stay as they were, accepted_deviations.json
// included, and the knowledge base holds the rows it held: phase 4 counts no
// run. A look at DIR/events that fails is told so, with exit code 2, as DIR
// is. And where a read only feeds a message (`run`'s look for the files of
// an earlier run), a folder this user may not list or an entry that cannot
// be looked at tells nothing, and the run goes on.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "shared_workdir.h"
#include "workdir_check.h"

namespace tavren_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStrace = "/usr/bin/strace";

// strace with the first `call` on the file or folder `path` failing with EIO
// (in each thread: they count apart), or those `when` says in strace's
// words ("4+": the fourth and every later one), then tavren with `args` and
// `environment` ("NAME=VALUE") added to its own. Only `call` stops the
// traced program, which keeps the run about as fast as without strace.
// LeakSanitizer cannot work under a tracer, so it is off for that run; the
// other checks of the test build stay.
std::vector<std::string> under_strace(const std::string& call, const fs::path& path,
                                      const std::vector<std::string>& args, const std::string& when = "1",
                                      const std::vector<std::string>& environment = {}) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> argv = {kStrace, "-f", "--seccomp-bpf", "-o", "/dev/null",
                                   "-E", std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                             ":detect_leaks=0"};
  for (const std::string& setting : environment) argv.insert(argv.end(), {"-E", setting});
  argv.insert(argv.end(), {"-e", "trace=" + call, "-e", "inject=" + call + ":error=EIO:when=" + when, "-P",
                           path.string(), tavren_binary()});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Whether strace can trace a child here and say nothing of its own: not
// where it is missing or where the container forbids tracing.
bool strace_works(const fs::path& scratch) {
  if (::access(kStrace, X_OK) != 0) return false;
  const Outcome o = Child(under_strace("getdents64", scratch, {"--version"}), scratch).wait();
  return o.code == 0 && o.err.empty();
}

// A copy of a first run's work directory, with accepted_deviations.json in
// its user's layout and an entry that has expired (a phase 5 that fails
// leaves it as it is), and what a command that failed a read there must
// leave.
class ReadError : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_works(base_ / "scratch")) GTEST_SKIP() << kStrace << " cannot trace a child here";
    ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir_, 30, 3));
    core::write_file_atomic(accepted_, kAcceptedText);
  }

  // Runs `argv` (under_strace) and checks that it ends with exit code 1 and
  // the one line "tavren: error: <error>", every file of the work directory
  // as in `before`, accepted_deviations.json as written, no hidden file
  // left, and the knowledge base's rows as in `rows`.
  void expect_failure(const std::vector<std::string>& argv, const std::string& error, const Files& before,
                      const KbRows& rows) const {
    const Outcome o = Child(argv, base_ / "scratch").wait();
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(lines_of(o.err), std::vector<std::string>{"tavren: error: " + error}) << o.err;
    for (const std::string& problem : sanitizer_reports(o.err)) ADD_FAILURE() << problem;
    for (const std::string& change : changed_files(before, output_files(dir_))) ADD_FAILURE() << change;
    EXPECT_EQ(core::read_file(accepted_), kAcceptedText);
    for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    }
    EXPECT_FALSE(fs::exists(dir_ / "phase5" / "verification.json"));
    const KbRows now = kb_rows(dir_ / "phase4" / "knowledge.db");
    EXPECT_EQ(now.rows, rows.rows);
    EXPECT_EQ(now.integrity, "ok");
  }

  static constexpr const char* kAcceptedText = R"([
  {"family": "ci", "metric": "run_duration",   "expires_at": "2024-03-01"},
  {"family": "git", "metric": "dispersion"}
])";
  const CaseFolder case_folder_;
  const fs::path base_ = case_folder_.path();
  const fs::path dir_ = base_ / "work";
  const fs::path accepted_ = dir_ / "accepted_deviations.json";
};

TEST_F(ReadError, AFailingListingOrReadEndsTheCommandNamingWhatCouldNotBeRead) {
  const fs::path& dir = dir_;
  const fs::path previous = base_ / "before.json";
  fs::copy_file(dir / "phase5" / "advisory.json", previous);
  std::set<std::string> event_names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir / "events")) {
    event_names.insert(e.path().filename().string());
  }
  ASSERT_FALSE(event_names.empty());
  const fs::path event = dir / "events" / *event_names.begin();
  const fs::path db = dir / "phase4" / "knowledge.db";
  const fs::path ci = dir / "phase2" / "ci_signals.json";
  const fs::path explanations = dir / "phase3" / "explanations.json";
  auto cannot_list = [](const fs::path& folder) { return "cannot list " + folder.string() + ": Input/output error"; };
  auto cannot_read = [](const fs::path& file) { return "cannot read " + file.string() + ": Input/output error"; };
  // The environment file that phase 4 reads first: a file of this user's
  // own, which it would read but for the fault.
  const fs::path env_file = base_ / "tavren.env";
  core::write_file_atomic(env_file, "PHASE4B_ENABLED=false\n");
  fs::permissions(env_file, fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::string> named_env_file = {"TAVREN_ENV_FILE=" + env_file.string()};
  const std::string cannot_read_env_file =
      "cannot read environment file \"" + env_file.string() + "\": Input/output error";
  const Files before = output_files(dir);
  const KbRows rows = kb_rows(db);

  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* call;
    fs::path path;
    std::string error;  // after "tavren: error: "
    std::vector<std::string> environment = {};
  } cases[] = {
      {"phase 2 listing events/", {"phase2", dir.string()}, "getdents64", dir / "events", cannot_list(dir / "events")},
      {"phase 4 listing events/, which it reads before it counts the run", {"phase4", dir.string()}, "getdents64",
       dir / "events", cannot_list(dir / "events")},
      {"phase 5 listing events/ for its evidence", {"phase5", dir.string()}, "getdents64", dir / "events",
       cannot_list(dir / "events")},
      // What a killed run left is looked for in each folder before the first
      // file is written there.
      {"phase 2 listing phase2/ for hidden files to remove", {"phase2", dir.string()}, "getdents64",
       dir / "phase2", cannot_list(dir / "phase2")},
      {"phase 4 listing phase4/ for hidden files, inside its open transaction", {"phase4", dir.string()},
       "getdents64", dir / "phase4", cannot_list(dir / "phase4")},
      {"run, with no signal, listing phase3/ for files of an earlier run",
       {"run", dir.string(), "--min-baseline", "1000"}, "getdents64", dir / "phase3", cannot_list(dir / "phase3")},
      {"phase 2 reading an event file", {"phase2", dir.string()}, "read", event, cannot_read(event)},
      {"phase 4 reading an event file", {"phase4", dir.string()}, "read", event, cannot_read(event)},
      {"phase 3 reading a signal file whole", {"phase3", dir.string()}, "read", ci, cannot_read(ci)},
      {"phase 4 reading a signal file block by block", {"phase4", dir.string()}, "read", ci, cannot_read(ci)},
      {"phase 5 reading a signal file", {"phase5", dir.string()}, "read", ci, cannot_read(ci)},
      {"verify reading a signal file", {"verify", dir.string(), "--previous", previous.string()}, "read", ci,
       cannot_read(ci)},
      {"phase 5 reading explanations.json block by block", {"phase5", dir.string()}, "read", explanations,
       cannot_read(explanations)},
      {"phase 4 reading the knowledge base", {"phase4", dir.string()}, "pread64", db,
       "cannot open database '" + db.string() + "': disk I/O error (Input/output error)"},
      {"phase 5 reading accepted_deviations.json", {"phase5", dir.string()}, "read", dir / "accepted_deviations.json",
       cannot_read(dir / "accepted_deviations.json")},
      {"verify reading the previous advisory", {"verify", dir.string(), "--previous", previous.string()}, "read",
       previous, cannot_read(previous)},
      // Phase 4 would go on without the settings the file gives.
      {"phase 4 opening the environment file", {"phase4", dir.string()}, "openat", env_file, cannot_read_env_file,
       named_env_file},
      {"phase 4 reading the environment file", {"phase4", dir.string()}, "read", env_file, cannot_read_env_file,
       named_env_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(under_strace(c.call, c.path, c.args, "1", c.environment), c.error, before, rows);
  }
}

// The knowledge base when the system refuses a lock on it, the open of its
// WAL index (knowledge.db-shm) or a read in the middle of a query, with an
// I/O error: SQLite's words alone would read as another connection's turn
// ("database is locked", "locking protocol"), a file of the wrong mode or a
// damaged file, so the line gives the system's reason after them. SQLite
// tries a refused lock of the WAL index again until its busy timeout (5 s):
// the cases where every such lock from the fourth or fifth on is refused
// take that long.
TEST_F(ReadError, WhatSQLiteSaysOfARefusedLockOpenOrReadOfTheKnowledgeBaseComesWithTheSystemsReason) {
  const fs::path db = dir_ / "phase4" / "knowledge.db";
  const fs::path shm = db.string() + "-shm";
  const std::string reason = " (Input/output error)";
  const Files before = output_files(dir_);
  const KbRows rows = kb_rows(db);

  const struct {
    const char* name;
    const char* phase;
    const char* call;
    fs::path path;
    const char* when;     // which calls fail, in strace's words
    std::string error;    // after "tavren: error: DB: "
  } cases[] = {
      {"phase 4 locking knowledge.db", "phase4", "fcntl", db, "1", "disk I/O error" + reason},
      {"phase 5 locking knowledge.db", "phase5", "fcntl", db, "1", "disk I/O error" + reason},
      {"phase 4 locking the WAL index to write", "phase4", "fcntl", shm, "5+", "database is locked" + reason},
      {"phase 5 locking the WAL index to read", "phase5", "fcntl", shm, "4+", "locking protocol" + reason},
      // SQLite opens the index read-only and says so at the first write.
      {"phase 4 opening the WAL index to write", "phase4", "openat", shm, "2",
       "attempt to write a readonly database" + reason},
      {"phase 5 opening the WAL index", "phase5", "openat", shm, "2+", "unable to open database file" + reason},
      {"phase 4 reading knowledge.db in a query", "phase4", "pread64", db, "4",
       "database disk image is malformed" + reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(under_strace(c.call, c.path, {c.phase, dir_.string()}, c.when), db.string() + ": " + c.error,
                   before, rows);
  }
}

// The first look at DIR/events, and the opening of its listing, that fail:
// the line gives the system's reason, with exit code 2 as for a DIR without
// events/, and nothing is made or changed.
TEST_F(ReadError, AFailingLookAtEventsIsToldWithItsReason) {
  const fs::path& dir = dir_;
  const fs::path events = dir / "events";
  const Files before = output_files(dir);
  const struct {
    const char* call;
    std::string error;  // after "tavren: error: "
  } cases[] = {
      {"newfstatat", "cannot look at " + events.string() + ": Input/output error"},
      {"openat", "cannot list " + events.string() + ": Input/output error"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"phase2", "phase3", "run"}) {
      SCOPED_TRACE(std::string(c.call) + ", " + command);
      const Outcome o = Child(under_strace(c.call, events, {command, dir.string()}), base_ / "scratch").wait();
      EXPECT_EQ(o.code, 2) << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "tavren: error: " + c.error + "; see tavren " + command + " --help\n");
      for (const std::string& change : changed_files(before, output_files(dir))) ADD_FAILURE() << change;
    }
  }
}

// Gives `path` and all below it to the user nobody, as another_user() runs.
void give_to_nobody(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
}

// Before phase 2, `run` looks at phases 3 to 5 for the files of an earlier
// run, only to name them where phase 2 then writes no signal. A folder this
// user may write but not list (0300, run as another user: root ignores
// modes), and an entry that cannot be looked at (a loop of links, a link
// whose path goes through a file), tell nothing: the run goes on. With
// signals it writes what a run without that folder's listing or that entry
// writes; without, its line names the folders it could tell of. Each case
// starts from a first run whose files in the case's folder are gone, so that
// the look reaches what it cannot tell (a listing may give a file first).
TEST(EarlierRunLook, RunGoesOnWhereItCannotTellWhatAnEarlierRunLeft) {
  const CaseFolder case_folder;
  const fs::path& base = case_folder.path();
  const std::vector<std::string> as_nobody = as_another_user(base / "scratch");
  // The runs compared must take the same instant as now.
  ::setenv("SOURCE_DATE_EPOCH", "1772443800", 1);
  struct Unset {
    ~Unset() { ::unsetenv("SOURCE_DATE_EPOCH"); }
  } unset;
  const std::vector<std::string> root;
  const struct {
    const char* name;
    const char* folder;
    // Makes what cannot be told in `dir` (in `folder`); `undo` takes it
    // away again, so that the files can be compared.
    std::function<void(const fs::path& dir)> make;
    std::function<void(const fs::path& dir)> undo;
    bool another_user;
  } cases[] = {
      {"a phase3/ this user may write but not list", "phase3",
       [](const fs::path& dir) {
         give_to_nobody(dir);
         fs::permissions(dir / "phase3", fs::perms::owner_write | fs::perms::owner_exec);
       },
       [](const fs::path& dir) { fs::permissions(dir / "phase3", fs::perms::owner_all); }, true},
      {"a loop of links in phase5/", "phase5",
       [](const fs::path& dir) { fs::create_symlink("loop", dir / "phase5" / "loop"); },
       [](const fs::path& dir) { fs::remove(dir / "phase5" / "loop"); }, false},
      {"a link in phase4/ whose path goes through a file", "phase4",
       [](const fs::path& dir) {
         const fs::path event = *fs::directory_iterator(dir / "events");
         fs::create_symlink(fs::path("..") / "events" / event.filename() / "x", dir / "phase4" / "through");
       },
       [](const fs::path& dir) { fs::remove(dir / "phase4" / "through"); }, false},
  };
  int n = 0;
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_user && as_nobody.empty()) {
      skipped = c.name;
      continue;
    }
    // A first run without the folder's files: once as it is, for what a
    // run writes there; once with what cannot be told, with signals; and
    // once so, with none.
    auto first_run = [&](const std::string& name) {
      const fs::path dir = base / (name + std::to_string(n));
      copy_of_first_run(dir, 30, 3);
      for (const fs::directory_entry& entry : fs::directory_iterator(dir / c.folder)) fs::remove(entry.path());
      return dir;
    };
    const fs::path plain = first_run("plain");
    const fs::path odd = first_run("odd");
    const fs::path young = first_run("young");
    ++n;
    ASSERT_FALSE(HasFatalFailure());
    const Files young_before = output_files(young);
    auto run = [&](const fs::path& dir, const std::vector<std::string>& options) {
      std::vector<std::string> argv = c.another_user ? as_nobody : root;
      argv.insert(argv.end(), {tavren_binary(), "run", dir.string()});
      argv.insert(argv.end(), options.begin(), options.end());
      const Outcome o = Child(argv, base / "scratch").wait();
      for (const std::string& problem : sanitizer_reports(o.err)) ADD_FAILURE() << problem;
      EXPECT_EQ(o.code, 0) << o.err;
      return o;
    };
    if (c.another_user) give_to_nobody(plain);
    const Outcome want = run(plain, {});
    ASSERT_NO_FATAL_FAILURE(c.make(odd));
    const Outcome got = run(odd, {});
    c.undo(odd);
    ASSERT_EQ(lines_of(got.err).size(), 4u) << got.err;
    EXPECT_EQ(got.out, want.out);
    for (const std::string& change : changed_files(output_files(plain), output_files(odd))) ADD_FAILURE() << change;
    for (const std::string& problem : unsound_outputs(odd)) ADD_FAILURE() << problem;

    ASSERT_NO_FATAL_FAILURE(c.make(young));
    const Outcome none = run(young, {"--min-baseline", "1000"});
    c.undo(young);
    std::vector<std::string> told;
    for (const char* folder : {"phase3", "phase4", "phase5"}) {
      if (std::string(folder) != c.folder) told.push_back((young / folder).string());
    }
    const std::vector<std::string> err = lines_of(none.err);
    ASSERT_EQ(err.size(), 3u) << none.err;
    EXPECT_EQ(err[2],
              "run: " + told[0] + " and " + told[1] + " still hold the files of an earlier run, left as they were");
    for (const std::string& change : changed_files(young_before, output_files(young))) {
      if (change.rfind("phase2/", 0) != 0) ADD_FAILURE() << change;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped << ": tavren cannot be run as another user here (that needs root)";
}

}  // namespace
}  // namespace tavren_test
