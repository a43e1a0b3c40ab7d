// `tavren run`, the built binary, killed with SIGKILL at many points of a run
// on a generated work directory of 120 commits: the points are spread evenly
// over the time a whole run takes, so that every phase is cut several times,
// and a phase that none cut is cut just after it begins.
// After each kill no visible output is truncated and the knowledge base is
// sound and holds everything it held; after the next whole run nothing is
// left behind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/file_read.h"
#include "workdir_check.h"

namespace tavren_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 16;

// The phase a killed run was in: the one after the last "phase N:" line it
// printed.
int phase_reached(const std::string& err) {
  int phase = 2;
  for (int p = 2; p <= 5; ++p) {
    if (err.find("phase " + std::to_string(p) + ": ") != std::string::npos) phase = p + 1;
  }
  return phase;
}

TEST(InterruptedRunTest, KillNineLeavesNoTruncatedFileAndNoLeftovers) {
  const CaseFolder folder;
  const fs::path& base = folder.path();
  const fs::path dir = base / "work";
  generate_events(dir, 120, 11);

  const Clock::time_point start = Clock::now();
  const Outcome first = run_tavren({"run", dir.string()}, base / "scratch");
  const auto whole_run = Clock::now() - start;
  ASSERT_EQ(first.code, 0) << first.err;
  const KbRows rows_before = kb_rows(dir / "phase4" / "knowledge.db");
  ASSERT_FALSE(rows_before.pattern_ids.empty());

  std::map<int, int> kills_in_phase;
  // One run killed once `when` says so (given the child and the time since
  // its start), then checked.
  const auto kill_run = [&](int k, const auto& when) {
    SCOPED_TRACE("kill " + std::to_string(k));
    // Every other run uses the thread pool of phase 2.
    std::vector<std::string> argv = {tavren_binary(), "run", dir.string()};
    if (k % 2 == 0) argv.insert(argv.end(), {"--parallel", "4"});
    const Clock::time_point started = Clock::now();
    Child child(argv, base / "scratch");
    while (child.running() && !when(Clock::now() - started)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const bool cut = child.running();
    child.kill();
    const Outcome o = child.wait();
    for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
    if (cut) ++kills_in_phase[phase_reached(o.err)];
    for (const std::string& problem : truncated_outputs(dir)) ADD_FAILURE() << problem;
    for (const std::string& problem : lost_rows(rows_before, kb_rows(dir / "phase4" / "knowledge.db"))) {
      ADD_FAILURE() << problem;
    }
  };
  for (int k = 1; k <= kKills; ++k) {
    kill_run(k, [&](Clock::duration since) { return since >= whole_run * k / (kKills + 1); });
  }
  // On a loaded machine the runs may take other times than the first: a
  // phase that no kill has cut yet is cut just after the line of the phase
  // before it appears (phase 2 at once).
  int k = kKills;
  for (int phase = 2; phase <= 5; ++phase) {
    for (int attempt = 0; attempt < 3 && kills_in_phase[phase] == 0; ++attempt) {
      const std::string line = "phase " + std::to_string(phase - 1) + ": ";
      kill_run(++k, [&](Clock::duration) {
        return phase == 2 || core::read_file(base / "scratch" / "stderr").find(line) != std::string::npos;
      });
    }
  }
  std::string tally;
  for (const auto& [phase, kills] : kills_in_phase) {
    tally += " phase " + std::to_string(phase) + ": " + std::to_string(kills);
  }
  for (int phase = 2; phase <= 5; ++phase) EXPECT_GT(kills_in_phase[phase], 0) << "kills by phase:" << tally;
  std::printf("kills by phase:%s; whole run %.2f s\n", tally.c_str(),
              std::chrono::duration<double>(whole_run).count());

  const Outcome last = run_tavren({"run", dir.string()}, base / "scratch");
  EXPECT_EQ(last.code, 0) << last.err;
  for (const std::string& problem : unsound_outputs(dir)) ADD_FAILURE() << problem;
  for (const std::string& problem : lost_rows(rows_before, kb_rows(dir / "phase4" / "knowledge.db"))) {
    ADD_FAILURE() << problem;
  }
}

}  // namespace
}  // namespace tavren_test
