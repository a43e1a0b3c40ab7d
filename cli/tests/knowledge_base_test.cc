// The knowledge base as the built tavren shares it: a phase-4 run is written
// whole or not at all (under a file-size cap, or killed part-way), commands
// on one work directory take turns (two phase-4 runs at once count as two in
// turn; a command that waits says so once), and phase 5 reads the knowledge
// base as a user who may not write it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "shared_workdir.h"
#include "tavren_test/cut_off_writer.h"
#include "workdir_check.h"

namespace tavren_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A work directory of 120 commits through phases 2 and 3, and what one
// phase-4 run on it, from no knowledge base, writes: its summary (standard
// output) and the pattern ids; and what a second run then writes.
class KnowledgeBaseTest : public ::testing::Test {
 protected:
  // The start of a command line that runs a program as the user nobody, or
  // empty when that cannot be done here (not root, no setpriv).
  std::vector<std::string> another_user() const { return as_another_user(base_ / "scratch"); }
  void SetUp() override {
    dir_ = base_ / "work";
    // Made once for every case: the work directory, and the knowledge base
    // and summary of a first and a second phase-4 run on a copy of it.
    with_shared_folder(
        "knowledge_base_120_3",
        [](const fs::path& shared) {
          const fs::path work = shared / "work";
          generate_events(work, 120, 3);
          for (const char* phase : {"phase2", "phase3"}) run_ok({phase, work.string()}, shared);
          fs::copy(work, shared / "first", fs::copy_options::recursive);
          core::write_file_atomic(shared / "first_summary", run_ok({"phase4", (shared / "first").string()}, shared).out);
          fs::copy(shared / "first", shared / "second", fs::copy_options::recursive);
          core::write_file_atomic(shared / "second_summary",
                                  run_ok({"phase4", (shared / "second").string()}, shared).out);
        },
        [this](const fs::path& shared) {
          fs::copy(shared / "work", dir_, fs::copy_options::recursive);
          for (const char* run : {"first", "second"}) {
            fs::create_directories(base_ / run);
            fs::copy(shared / run / "phase4", base_ / run / "phase4", fs::copy_options::recursive);
          }
          first_summary_ = core::read_file(shared / "first_summary");
          second_summary_ = core::read_file(shared / "second_summary");
        });
    ASSERT_FALSE(HasFatalFailure());
    first_ids_ = kb_rows(base_ / "first" / "phase4" / "knowledge.db").pattern_ids;
    second_counts_ = occurrence_counts(base_ / "second");
    ASSERT_FALSE(first_ids_.empty());
  }
  Outcome run_ok(const std::vector<std::string>& args) { return run_ok(args, base_); }

  // Phase 5 on `dir` run by another user (`as_nobody`, from another_user())
  // who may not write phase4/: the folder 0555, its knowledge base 0444, and
  // phase5/ open to all.
  Outcome phase5_by_another_user(const std::vector<std::string>& as_nobody, const fs::path& dir) const {
    fs::permissions(dir / "phase4" / "knowledge.db", fs::perms::owner_read | fs::perms::group_read |
                                                         fs::perms::others_read);
    fs::permissions(dir / "phase4", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir / "phase5");
    fs::permissions(dir / "phase5", fs::perms::all);
    std::vector<std::string> argv = as_nobody;
    argv.insert(argv.end(), {tavren_binary(), "phase5", dir.string()});
    return Child(argv, base_ / "scratch").wait();
  }
  // How a line that advises a user names root: by its name, as the system
  // knows it.
  static std::string root_name() {
    const struct passwd* root = ::getpwuid(0);
    return root != nullptr ? std::string("user '") + root->pw_name + "'" : "uid 0";
  }
  static Outcome run_ok(const std::vector<std::string>& args, const fs::path& base) {
    fs::create_directories(base / "scratch");
    Outcome o = run_tavren(args, base / "scratch");
    EXPECT_EQ(o.code, 0) << o.err;
    return o;
  }

  // pattern_id -> occurrence_count.
  static std::map<std::string, std::string> occurrence_counts(const fs::path& dir) {
    std::map<std::string, std::string> counts;
    KbRows rows = kb_rows(dir / "phase4" / "knowledge.db");
    for (const std::string& row : rows.rows["patterns"]) {
      // pattern_id|...|occurrence_count is the eleventh column.
      std::vector<std::string> columns;
      for (std::size_t at = 0, bar;; at = bar + 1) {
        bar = row.find('|', at);
        columns.push_back(row.substr(at, bar - at));
        if (bar == std::string::npos) break;
      }
      counts[columns.at(0)] = columns.at(10);
    }
    return counts;
  }

  // After a phase-4 run that failed or was killed on a work directory without
  // a knowledge base: the run's patterns are all there, or there is no
  // knowledge base at all, nor anything beside it; the next run gives the
  // first run's summary or the second's. A failed run leaves no temporary
  // file; a killed one may leave what it was making under hidden names (the
  // summary, the knowledge base and its WAL), and the next run removes them.
  void expect_whole_or_nothing(const Outcome& o, bool killed = false) {
    for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
    const fs::path db = dir_ / "phase4" / "knowledge.db";
    const KbRows rows = fs::exists(db) ? kb_rows(db) : KbRows{{}, {}, "ok"};
    EXPECT_EQ(rows.integrity, "ok");
    if (fs::exists(db)) {
      EXPECT_EQ(rows.pattern_ids, first_ids_) << rows.pattern_ids.size() << " of " << first_ids_.size()
                                              << " patterns\n"
                                              << o.err;
    } else {
      for (const char* side : {"-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(db.string() + side))) << side << " without the knowledge base";
      }
    }
    if (o.code == 0) {
      EXPECT_EQ(rows.pattern_ids, first_ids_);
    }
    for (const std::string& problem : truncated_outputs(dir_)) ADD_FAILURE() << problem;
    if (!killed) {
      for (const std::string& problem : leftovers(dir_)) ADD_FAILURE() << problem;
    }
    const Outcome next = run_ok({"phase4", dir_.string()});
    EXPECT_EQ(next.out, rows.pattern_ids.empty() ? first_summary_ : second_summary_);
    for (const std::string& problem : leftovers(dir_)) ADD_FAILURE() << problem << " after the next run";
  }

  const CaseFolder folder_;
  const fs::path base_ = folder_.path();
  fs::path dir_;
  std::string first_summary_, second_summary_;
  std::set<std::string> first_ids_;
  std::map<std::string, std::string> second_counts_;
};

TEST_F(KnowledgeBaseTest, UnderAFileSizeCapAFreshRunIsWholeOrLeavesNoPattern) {
  bool failed = false, succeeded = false;
  // 12 KiB (`ulimit -f 12`) stops it before the WAL index can be made.
  for (const std::uint64_t kib : {12, 40, 100, 160, 200, 300, 400}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    fs::remove_all(dir_ / "phase4");
    ChildOptions options;
    options.file_size_limit = kib << 10;
    const Outcome o = run_tavren({"phase4", dir_.string()}, base_ / "scratch", options);
    ASSERT_FALSE(o.timed_out);
    if (o.code != 0) {
      EXPECT_EQ(o.code, 1) << o.err;
      EXPECT_EQ(o.err.rfind("tavren: error: ", 0), 0u) << o.err;
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
      EXPECT_FALSE(fs::exists(dir_ / "phase4" / "phase4_summary.json"));
    }
    (o.code == 0 ? succeeded : failed) = true;
    expect_whole_or_nothing(o);
  }
  // Both outcomes were met.
  EXPECT_TRUE(failed);
  EXPECT_TRUE(succeeded);
}

TEST_F(KnowledgeBaseTest, AKilledRunIsWholeOrLeavesNoPattern) {
  fs::remove_all(dir_ / "phase4");
  const Clock::time_point start = Clock::now();
  run_ok({"phase4", dir_.string()});
  const auto whole_run = Clock::now() - start;
  constexpr int kKills = 8;
  for (int k = 1; k <= kKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    fs::remove_all(dir_ / "phase4");
    Child child({tavren_binary(), "phase4", dir_.string()}, base_ / "scratch");
    const Clock::time_point started = Clock::now();
    while (child.running() && Clock::now() - started < whole_run * k / (kKills + 1)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    child.kill();
    expect_whole_or_nothing(child.wait(), /*killed=*/true);
  }
}

// Six times two phase-4 runs started together on a work directory without a
// knowledge base: both succeed, one after the other, as two runs in turn.
TEST_F(KnowledgeBaseTest, TwoRunsAtOnceCountAsTwoInTurn) {
  const std::string waiting = "tavren: waiting for another run on " + dir_.string() + " to finish\n";
  for (int pair = 1; pair <= 6; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    fs::remove_all(dir_ / "phase4");
    fs::create_directories(base_ / "scratch2");
    Child a({tavren_binary(), "phase4", dir_.string()}, base_ / "scratch");
    Child b({tavren_binary(), "phase4", dir_.string()}, base_ / "scratch2");
    const Outcome oa = a.wait(), ob = b.wait();
    for (const Outcome* o : {&oa, &ob}) {
      EXPECT_EQ(o->code, 0) << o->err;
      for (const std::string& report : sanitizer_reports(o->err)) ADD_FAILURE() << report << "\n" << o->err;
      // At most one line says that it waits, and it comes first.
      const std::size_t said = o->err.find(waiting);
      EXPECT_TRUE(said == std::string::npos || (said == 0 && o->err.find(waiting, 1) == std::string::npos))
          << o->err;
    }
    EXPECT_EQ(std::multiset<std::string>({oa.out, ob.out}),
              std::multiset<std::string>({first_summary_, second_summary_}));
    EXPECT_EQ(occurrence_counts(dir_), second_counts_);
    for (const std::string& problem : unsound_outputs(dir_)) ADD_FAILURE() << problem;
  }
}

TEST_F(KnowledgeBaseTest, ACommandThatWaitsSaysSoOnce) {
  const int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Child child({tavren_binary(), "phase5", dir_.string()}, base_ / "scratch");
  const std::string waiting = "tavren: waiting for another run on " + dir_.string() + " to finish\n";
  while (child.running() && core::read_file(base_ / "scratch" / "stderr") != waiting) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // It waits, having written nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(fs::exists(dir_ / "phase5"));
  ::close(held);
  const Outcome o = child.wait();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err.rfind(waiting, 0), 0u) << o.err;
  EXPECT_EQ(o.err.find(waiting, 1), std::string::npos) << o.err;
  EXPECT_TRUE(fs::exists(dir_ / "phase5" / "advisory.json"));
}

// Phase 5 run by another user on a knowledge base 0444 in a 0555 folder
// that root wrote: it reads it, writes nothing beside it, and writes its
// advisory.
TEST_F(KnowledgeBaseTest, PhaseFiveReadsAKnowledgeBaseItMayNotWrite) {
  const std::vector<std::string> as_nobody = another_user();
  if (as_nobody.empty()) GTEST_SKIP() << "tavren cannot be run as another user here (that needs root)";

  run_ok({"phase4", dir_.string()});
  const fs::path db = dir_ / "phase4" / "knowledge.db";
  ASSERT_FALSE(fs::exists(db.string() + "-wal"));  // nobody has it open
  const Files phase4 = output_files(dir_, "phase4");
  const Outcome o = phase5_by_another_user(as_nobody, dir_);
  EXPECT_EQ(o.code, 0) << o.err;
  for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
  EXPECT_NE(o.out.find("\"status\": \"complete\""), std::string::npos) << o.out;
  EXPECT_TRUE(fs::exists(dir_ / "phase5" / "advisory.json"));
  // The knowledge base is as it was, and nothing was added beside it.
  EXPECT_EQ(output_files(dir_, "phase4"), phase4);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "phase4"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(phase4.size()));
}

// A rollback journal of garbage beside a sound knowledge base (what a write
// cut off at the wrong moment, or another program, may leave): phase 5 alone
// reads the knowledge base, settling the journal as SQLite does, where it may
// write; as another user who may not, it says in one line which file holds
// what and which command settles it.
TEST_F(KnowledgeBaseTest, PhaseFiveSettlesAJournalLeftBesideTheKnowledgeBaseOrSaysWho) {
  run_ok({"phase4", dir_.string()});
  const fs::path db = dir_ / "phase4" / "knowledge.db";
  const fs::path journal = db.string() + "-journal";
  const KbRows rows = kb_rows(db);
  core::write_file_atomic(journal, std::string(2000, '\x5a'));
  const Outcome o = run_ok({"phase5", dir_.string()});
  EXPECT_NE(o.out.find("\"status\": \"complete\""), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(kb_rows(db).rows, rows.rows);

  const std::vector<std::string> as_nobody = another_user();
  if (as_nobody.empty()) GTEST_SKIP() << "tavren cannot be run as another user here (that needs root)";
  core::write_file_atomic(journal, std::string(2000, '\x5a'));
  const Outcome other = phase5_by_another_user(as_nobody, dir_);
  fs::permissions(dir_ / "phase4", fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(other.code, 1) << other.err;
  EXPECT_EQ(other.err, "tavren: error: cannot read " + db.string() + ": " + journal.string() +
                           " beside it (a rollback journal of a write that was cut off, or garbage) must first be "
                           "rolled back by a connection that may write " + db.string() +
                           " and its folder; run `tavren phase5 " + dir_.string() +
                           "` once as a user who may write " + (dir_ / "phase4").string() + ", " + db.string() +
                           ", " + db.string() + "-wal, " + db.string() + "-shm and " + journal.string() + " (" +
                           root_name() + "), which settles it and changes no committed row\n");
  EXPECT_TRUE(fs::exists(journal));
}

// A WAL whose header alone a writer wrote before it was cut off, which the
// WAL index beside it does not describe: as another user who may not write
// phase4/, phase 5 says so in one line, and which command settles it (not
// after SQLite's retries), naming what that user may not write and whose it
// is: phase4/ and the files in it, or, where phase4/ is that user's own,
// the files alone. That command, run by a user who may, settles it, changing
// no committed row. Phase 5 reads the knowledge base before it looks at the
// signals, so a work directory of it alone serves.
TEST_F(KnowledgeBaseTest, PhaseFiveNamesAWalItsIndexDoesNotDescribeAndSettlesIt) {
  const std::vector<std::string> as_nobody = another_user();
  if (as_nobody.empty()) GTEST_SKIP() << "tavren cannot be run as another user here (that needs root)";
  const fs::path dir = base_ / "first";
  fs::create_directories(dir / "events");
  const fs::path db = dir / "phase4" / "knowledge.db";
  const std::string wal = db.string() + "-wal";
  const KbRows rows = kb_rows(db);
  ASSERT_EQ(cut_off_after_wal_header(db.string(), "INSERT INTO pattern_history (pattern_id, action, timestamp) "
                                                  "VALUES ('p', 'a', 't')"),
            "");
  ASSERT_EQ(fs::file_size(wal), 32u);
  const std::string said = "tavren: error: cannot read " + db.string() + ": " + wal +
                           " was begun by a writer that was cut off, and its WAL index " + db.string() +
                           "-shm does not describe it: a connection that may write both must first set them right; "
                           "run `tavren phase5 " + dir.string() + "` once as a user who may write ";
  const std::string settles = " (" + root_name() + "), which settles it and changes no committed row\n";
  const std::string files = db.string() + ", " + wal + " and " + db.string() + "-shm";
  const Outcome other = phase5_by_another_user(as_nobody, dir);
  EXPECT_EQ(other.code, 1) << other.err;
  EXPECT_EQ(other.err, said + (dir / "phase4").string() + ", " + files + settles);
  // phase4/ the other user's own, the files in it still root's.
  ASSERT_EQ(::chown((dir / "phase4").c_str(), 65534, 65534), 0);
  fs::permissions(dir / "phase4", fs::perms::owner_write, fs::perm_options::add);
  std::vector<std::string> argv = as_nobody;
  argv.insert(argv.end(), {tavren_binary(), "phase5", dir.string()});
  const Outcome owner_of_folder = Child(argv, base_ / "scratch").wait();
  EXPECT_EQ(owner_of_folder.code, 1) << owner_of_folder.err;
  EXPECT_EQ(owner_of_folder.err, said + files + settles);
  ASSERT_EQ(::chown((dir / "phase4").c_str(), 0, 0), 0);
  fs::permissions(dir / "phase4", fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(fs::file_size(wal), 32u);

  const Outcome o = run_ok({"phase5", dir.string()});
  EXPECT_NE(o.out.find("\"status\": \"no_signals\""), std::string::npos) << o.out;
  EXPECT_EQ(fs::file_size(wal), 0u);
  EXPECT_EQ(kb_rows(db).rows, rows.rows);
}

}  // namespace
}  // namespace tavren_test
