// A phase-5 run that reads knowledge.db while a phase-4 engine on another
// thread holds it open and is in the middle of a write: the phase-4 engine is
// stopped inside the commit of its run (a commit hook on its own connection
// waits), so its changes are written but not yet committed. Phase 5, with
// read-only connections of its own, must neither wait for it nor see those
// changes; once phase 4 goes on, both runs succeed and phase 5 sees what it
// committed.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "core/json.h"
#include "dravik/dravik.h"
#include "generator.h"
#include "quelmor/quelmor.h"
#include "sondrel/sondrel.h"
#include "tavren_test/temp_dir.h"
#include "veltran/veltran.h"

namespace tavren_test {
namespace {

using veltran::Veltran;

namespace fs = std::filesystem;

// The writer's connections stop at their first commit once armed, until
// released. Process-wide, as SQLite's automatic extensions are.
struct CommitGate {
  std::atomic<bool> armed{false};
  std::thread::id writer;
  std::promise<void> reached;
  std::shared_future<void> release;
};
CommitGate* gate = nullptr;

int hold_first_commit(void*) {
  if (gate->armed.exchange(false)) {
    gate->reached.set_value();
    gate->release.wait();
  }
  return 0;  // the commit goes on
}

// Runs for every connection the process opens: only the writer's get the hook.
int install_gate(sqlite3* db, const char**, const sqlite3_api_routines*) {
  if (gate != nullptr && std::this_thread::get_id() == gate->writer) {
    sqlite3_commit_hook(db, hold_first_commit, nullptr);
  }
  return SQLITE_OK;
}

// pattern_id -> occurrence_count of the local patterns, as phase 5 reads them.
std::map<std::string, std::int64_t> counts_seen_by_phase5(const fs::path& dir) {
  std::map<std::string, std::int64_t> counts;
  for (const core::json& p : Veltran(dir)._load_phase4_patterns(std::string("local"))) {
    counts[p["pattern_id"].get<std::string>()] = p["occurrence_count"].get<std::int64_t>();
  }
  return counts;
}

TEST(ConcurrentKnowledgeBase, Phase5ReadsOnlyWhatPhase4Committed) {
  const TempDir temp;
  const fs::path& dir = temp.path();
  gen::Options options;
  options.commits = 30;
  options.seed = 3;
  gen::generate_workdir(dir, options);
  quelmor::Quelmor(dir).run_all();
  dravik::Dravik(dir).run();
  {
    sondrel::Sondrel first(dir);
    ASSERT_GT(first.run()["patterns_discovered"].get<std::int64_t>(), 0);
    first.close();
  }
  const std::map<std::string, std::int64_t> committed = counts_seen_by_phase5(dir);
  ASSERT_FALSE(committed.empty());

  CommitGate g;
  std::promise<void> release;
  g.release = release.get_future().share();
  std::future<void> reached = g.reached.get_future();
  gate = &g;
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_gate)), SQLITE_OK);

  // The same signals again: phase 4 counts each known pattern once more,
  // all in the one commit of its run.
  std::promise<void> writer_ready;
  std::future<void> ready = writer_ready.get_future();
  core::json summary;
  std::exception_ptr writer_error;
  std::thread writer([&] {
    try {
      g.writer = std::this_thread::get_id();
      writer_ready.set_value();
      sondrel::Sondrel engine(dir);
      g.armed = true;
      summary = engine.run();
      engine.close();
    } catch (...) {
      writer_error = std::current_exception();
      if (g.armed.exchange(false)) g.reached.set_value();
    }
  });
  ready.wait();
  // A guard against a phase 4 that never commits, never reached by a slow one.
  ASSERT_EQ(reached.wait_for(std::chrono::minutes(5)), std::future_status::ready) << "phase 4 never committed";
  ASSERT_FALSE(writer_error) << "phase 4 failed before its first commit";

  // Phase 4 holds its write open. Phase 5 runs whole and reads the committed
  // rows only.
  core::json result;
  EXPECT_NO_THROW(result = Veltran(dir).run());
  EXPECT_EQ(result["status"], "complete");
  EXPECT_EQ(counts_seen_by_phase5(dir), committed);

  release.set_value();
  writer.join();
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(install_gate));
  gate = nullptr;
  if (writer_error) {
    try {
      std::rethrow_exception(writer_error);
    } catch (const std::exception& e) {
      FAIL() << "phase 4 failed: " << e.what();
    }
  }
  EXPECT_EQ(summary["patterns_incremented"].get<std::int64_t>(), static_cast<std::int64_t>(committed.size()));

  // Committed now: every pattern was counted once more.
  std::map<std::string, std::int64_t> expected = committed;
  for (auto& [id, count] : expected) ++count;
  EXPECT_EQ(counts_seen_by_phase5(dir), expected);
  EXPECT_EQ(Veltran(dir).run()["status"], "complete");
}

}  // namespace
}  // namespace tavren_test
