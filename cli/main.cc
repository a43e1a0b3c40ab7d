// tavren: runs the analysis phases on one work directory.
//
//   tavren run DIR                 every phase, in order
//   tavren phase2 DIR              deviation signals of all families
//   tavren phase3 DIR              explanations of the signals
//   tavren phase4 DIR              patterns: recognition, discovery, promotion, decay
//
// One line per phase on standard error; an error is one line and exit code 1.
// `phase4` also prints its summary as JSON on standard output.

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "dravik/dravik.h"
#include "quelmor/quelmor.h"
#include "sondrel/sondrel.h"

namespace fs = std::filesystem;

namespace {

struct Phase2Options {
  int parallel = 0;  // 0: sequential run of all families
  int window_size = 50;
  int min_baseline = 5;
};

class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void check_workdir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw std::runtime_error("work directory " + dir.string() + " does not exist");
}

void run_phase2(const fs::path& dir, const Phase2Options& o) {
  if (o.window_size < 0) throw std::runtime_error("--window-size must be 0 or more");
  if (o.min_baseline < 1) throw std::runtime_error("--min-baseline must be 1 or more");
  Stopwatch sw;
  quelmor::Quelmor engine(dir, o.window_size, o.min_baseline);
  size_t files = quelmor::list_event_entries(engine.events_path()).size();
  auto results = o.parallel > 0 ? engine.run_all_parallel(o.parallel) : engine.run_all();
  size_t signals = 0;
  for (const auto& [family, list] : results) signals += list.size();
  std::fprintf(stderr, "phase 2: read %zu event files, wrote %zu signals to %s in %.2f s\n", files, signals,
               engine.output_path().c_str(), sw.seconds());
}

void run_phase3(const fs::path& dir) {
  Stopwatch sw;
  dravik::Dravik engine(dir);
  const dravik::Explanations explanations = engine.run();
  std::fprintf(stderr, "phase 3: wrote %zu explanations to %s in %.2f s\n", explanations.size(),
               (engine.output_path() / "explanations.json").c_str(), sw.seconds());
}

// Runs phase 4 with the default parameters and returns its summary.
core::json run_phase4(const fs::path& dir) {
  Stopwatch sw;
  sondrel::Sondrel engine(dir);
  core::json result = engine.run();
  engine.close();
  if (result["status"] == "no_signals") {
    std::fprintf(stderr, "phase 4: no signals in %s in %.2f s\n", engine.phase2_path().c_str(), sw.seconds());
  } else {
    std::fprintf(stderr,
                 "phase 4: %s signals (%s deviating), %s recognized, %s incremented, %s discovered, %s promoted, "
                 "%s expired, %s knowledge artifacts; wrote %s in %.2f s\n",
                 result["total_signals"].dump().c_str(), result["deviating_signals"].dump().c_str(),
                 result["patterns_recognized"].dump().c_str(), result["patterns_incremented"].dump().c_str(),
                 result["patterns_discovered"].dump().c_str(), result["patterns_promoted"].dump().c_str(),
                 result["patterns_expired"].dump().c_str(), result["knowledge_artifacts"].dump().c_str(),
                 (engine.output_path() / "phase4_summary.json").c_str(), sw.seconds());
  }
  return result;
}

void add_phase2_options(CLI::App* cmd, Phase2Options& o) {
  cmd->add_option("--parallel", o.parallel, "run the families on N worker threads")
      ->check(CLI::Range(1, 256));
  cmd->add_option("--window-size", o.window_size, "events in the rolling baseline (default 50)");
  cmd->add_option("--min-baseline", o.min_baseline, "earlier values needed before a value is judged (default 5)");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tavren: tells, in plain language, when a project drifts from its own normal"};
  app.require_subcommand(1);
  std::string dir;
  Phase2Options p2;

  auto* run = app.add_subcommand("run", "run every phase on the work directory, in order");
  run->add_option("DIR", dir, "work directory (holds events/)")->required();
  add_phase2_options(run, p2);

  auto* phase2 = app.add_subcommand("phase2", "compute deviation signals for all families");
  phase2->add_option("DIR", dir, "work directory (holds events/)")->required();
  add_phase2_options(phase2, p2);

  auto* phase3 = app.add_subcommand("phase3", "explain every signal in plain English");
  phase3->add_option("DIR", dir, "work directory (holds phase2/)")->required();

  auto* phase4 = app.add_subcommand("phase4", "learn recurring patterns into the knowledge base");
  phase4->add_option("DIR", dir, "work directory (holds phase2/ and phase3/)")->required();

  CLI11_PARSE(app, argc, argv);

  try {
    check_workdir(dir);
    if (run->parsed()) {
      run_phase2(dir, p2);
      run_phase3(dir);
      run_phase4(dir);
    } else if (phase2->parsed()) {
      run_phase2(dir, p2);
    } else if (phase3->parsed()) {
      run_phase3(dir);
    } else if (phase4->parsed()) {
      std::printf("%s\n", core::to_indented(run_phase4(dir)).c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavren: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
