// Brief events must leave phase 2 the same work: the same signals, byte for
// byte, drifts included, as the full events of the same history.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "core/file_read.h"
#include "generator.h"
#include "quelmor/quelmor.h"
#include "tavren_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(BriefEventsTest, GiveTheSameSignalsAsFullEvents) {
  const tavren_test::TempDir temp;
  const fs::path& root = temp.path();
  // Eighty commits, seed 5, drifts on: under 200 commits plan_episodes places one episode at
  // 80*13/20 = 52, lasting clamp(80/6, 5, 10) = 10 commits, so commits 52 to 61 drift.
  gen::Options options{80, 5, true};
  gen::generate_workdir(root / "full", options);
  options.detail = gen::Detail::kBrief;
  gen::generate_workdir(root / "brief", options);

  int strong = 0;
  std::map<std::string, int> signals;
  // Only the full history's signals are counted; the brief run matters for the phase2 files it
  // writes, which are compared below.
  for (const auto& [family, list] : quelmor::Quelmor(root / "full").run_all()) {
    signals[family] = static_cast<int>(list.size());
    // The comparison adds 0 or 1, counting signals whose measure lies at least 3.5 from zero in
    // either direction.
    for (const quelmor::Signal& s : list) strong += std::fabs(s.measure) >= 3.5;
  }
  quelmor::Quelmor(root / "brief").run_all();

  EXPECT_EQ(signals.size(), 10u);
  for (const auto& [family, count] : signals) EXPECT_GT(count, 0) << family;
  EXPECT_GT(strong, 0) << "the drifts should show as strong deviations";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(root / "full" / "phase2")) {
    const fs::path name = entry.path().filename();
    SCOPED_TRACE(name.string());
    ASSERT_TRUE(fs::exists(root / "brief" / "phase2" / name));
    EXPECT_EQ(core::read_file(entry.path()), core::read_file(root / "brief" / "phase2" / name));
    ++files;
  }
  EXPECT_EQ(files, 10);
}

}  // namespace
