// tavren: runs the analysis phases on one work directory.
//
//   tavren run DIR                 every phase, in order
//   tavren phase2 DIR              deviation signals of all families
//   tavren phase3 DIR              explanations of the signals
//   tavren phase4 DIR              patterns: recognition, discovery, promotion, decay
//   tavren phase5 DIR [--scope S]  the advisory and its texts
//   tavren verify DIR --previous FILE [--scope S]
//                                  phase 5 again, compared with an advisory kept earlier
//
// One line per phase on standard error; an error is one line and exit code 1.
// `phase4` and `phase5` also print their result as JSON on standard output,
// `run` the advisory's human summary, `verify` its report (or, without one,
// the reason).

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "dravik/dravik.h"
#include "quelmor/quelmor.h"
#include "sondrel/sondrel.h"
#include "veltran/veltran.h"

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

// Runs phase 5 and returns its result.
core::json run_phase5(const fs::path& dir, const std::string& scope) {
  Stopwatch sw;
  veltran::Veltran engine(dir);
  core::json result = engine.run(scope);
  const core::json& advisory = result["advisory"];
  if (advisory.is_null()) {
    std::fprintf(stderr, "phase 5: %s, nothing written in %.2f s\n",
                 result["status"] == "no_signals" ? "no signals" : "no significant changes", sw.seconds());
  } else {
    const core::json& summary = advisory["summary"];
    std::fprintf(stderr, "phase 5: %s changes (%s accepted), %s pattern matches; wrote %s in %.2f s\n",
                 summary["significant_changes"].dump().c_str(), summary["accepted_changes"].dump().c_str(),
                 summary["known_patterns_matched"].dump().c_str(), engine.output_path().c_str(), sw.seconds());
  }
  return result;
}

// Runs phase 5 and compares its advisory with the one at `previous`, a path
// taken as it is. The report goes to standard output; so does the reason when
// there is nothing to compare.
void run_verify(const fs::path& dir, const std::string& previous, const std::string& scope) {
  Stopwatch sw;
  veltran::Veltran engine(dir);
  const core::json result = engine.verify(scope, previous);
  const std::string& status = result["status"].get_ref<const std::string&>();
  const char* key = status == "verified" ? "verification_text" : "message";
  const std::string& text = result[key].get_ref<const std::string&>();
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::fprintf(stderr, "verify: %s in %.2f s\n", status.c_str(), sw.seconds());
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
  std::string scope = "tavren-engine";
  const char* scope_help = "the name the advisory gives the project (default tavren-engine)";

  auto* run = app.add_subcommand("run", "run every phase on the work directory, in order");
  run->add_option("DIR", dir, "work directory (holds events/)")->required();
  add_phase2_options(run, p2);
  run->add_option("--scope", scope, scope_help);

  auto* phase2 = app.add_subcommand("phase2", "compute deviation signals for all families");
  phase2->add_option("DIR", dir, "work directory (holds events/)")->required();
  add_phase2_options(phase2, p2);

  auto* phase3 = app.add_subcommand("phase3", "explain every signal in plain English");
  phase3->add_option("DIR", dir, "work directory (holds phase2/)")->required();

  auto* phase4 = app.add_subcommand("phase4", "learn recurring patterns into the knowledge base");
  phase4->add_option("DIR", dir, "work directory (holds phase2/ and phase3/)")->required();

  auto* phase5 = app.add_subcommand("phase5", "write the advisory: changes, evidence, patterns, three texts");
  phase5->add_option("DIR", dir, "work directory (holds phase2/ to phase4/)")->required();
  phase5->add_option("--scope", scope, scope_help);

  auto* verify = app.add_subcommand("verify", "run phase 5 again and compare it with an earlier advisory");
  verify->add_option("DIR", dir, "work directory (holds phase2/ to phase4/)")->required();
  std::string previous;
  verify->add_option("--previous", previous, "the earlier advisory.json (keep a copy outside DIR/phase5)")
      ->required();
  verify->add_option("--scope", scope, scope_help);

  CLI11_PARSE(app, argc, argv);

  try {
    check_workdir(dir);
    if (run->parsed()) {
      run_phase2(dir, p2);
      run_phase3(dir);
      run_phase4(dir);
      const core::json result = run_phase5(dir, scope);
      if (result.contains("human_summary")) std::printf("%s\n", result["human_summary"].get_ref<const std::string&>().c_str());
    } else if (phase2->parsed()) {
      run_phase2(dir, p2);
    } else if (phase3->parsed()) {
      run_phase3(dir);
    } else if (phase4->parsed()) {
      std::printf("%s\n", core::to_indented(run_phase4(dir)).c_str());
    } else if (phase5->parsed()) {
      std::printf("%s\n", core::to_indented(run_phase5(dir, scope)).c_str());
    } else if (verify->parsed()) {
      run_verify(dir, previous, scope);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavren: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
