// The built `tavren` when the system fails a read under it: the listing of a
// folder or the read of a file ends in an I/O error, injected by strace into
// the one folder or file that a case names. The command ends with exit code
// 1 and one error line that names that folder or file and the reason; it
// never takes the failure for an empty folder or for the end of a file. The
// files of the earlier runs stay as they were, and the knowledge base holds
// the rows it held: phase 4 counts no run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/files.h"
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

// A copy of a first run's work directory, and what a command that failed a
// read there must leave.
class ReadError : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_works(base_ / "scratch")) GTEST_SKIP() << kStrace << " cannot trace a child here";
    ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir_, 30, 3));
  }

  // Runs `argv` (under_strace) and checks that it ends with exit code 1 and
  // the one line "tavren: error: <error>", every file of the work directory
  // as in `before` and the knowledge base's rows as in `rows`.
  void expect_failure(const std::vector<std::string>& argv, const std::string& error, const Files& before,
                      const KbRows& rows) const {
    const Outcome o = Child(argv, base_ / "scratch").wait();
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(lines_of(o.err), std::vector<std::string>{"tavren: error: " + error}) << o.err;
    for (const std::string& problem : sanitizer_reports(o.err)) ADD_FAILURE() << problem;
    for (const std::string& change : changed_files(before, output_files(dir_))) ADD_FAILURE() << change;
    EXPECT_FALSE(fs::exists(dir_ / "phase5" / "verification.json"));
    const KbRows now = kb_rows(dir_ / "phase4" / "knowledge.db");
    EXPECT_EQ(now.rows, rows.rows);
    EXPECT_EQ(now.integrity, "ok");
  }

  const CaseFolder case_folder_;
  const fs::path base_ = case_folder_.path();
  const fs::path dir_ = base_ / "work";
};

TEST_F(ReadError, AFailingListingOrReadEndsTheCommandNamingWhatCouldNotBeRead) {
  const fs::path& dir = dir_;
  core::write_file_atomic(dir / "accepted_deviations.json", "[]");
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

}  // namespace
}  // namespace tavren_test
