// tavren-gen: writes a synthetic work directory for benchmarks and demos.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "generator.h"

int main(int argc, char** argv) {
  CLI::App app{"Writes a deterministic synthetic work directory (events/*.json).", "tavren-gen"};
  std::string dir;
  gen::Options options;
  bool no_drifts = false;
  std::string detail = "full";
  app.add_option("DIR", dir, "work directory to create")->type_name("")->required();
  app.add_option("--commits", options.commits, "number of commits in the history (about 9.7 event files each)")
      ->capture_default_str();
  app.add_option("--seed", options.seed, "seed of the history: the same seed gives the same files")
      ->capture_default_str();
  app.add_flag("--no-drifts", no_drifts, "leave out the injected drifts");
  app.add_option("--event-detail", detail,
                 "what each event carries: full (job steps, stack frames, per-package coverage, diff lists; "
                 "about 2.9 KB a file) or brief (the summaries and the lists the phases read, the same history; "
                 "about 1.7 KB a file)")
      ->check(CLI::IsMember({"full", "brief"}))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line, as tavren words its own: what is wrong and where help is.
    std::fprintf(stderr, "tavren-gen: error: %s; see tavren-gen --help\n", e.what());
    return 2;
  }
  options.drifts = !no_drifts;
  options.detail = detail == "brief" ? gen::Detail::kBrief : gen::Detail::kFull;
  try {
    const gen::Stats stats = gen::generate_workdir(dir, options);
    std::printf("%zu events, %zu bytes written to %s/events\n", stats.events, stats.bytes, dir.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavren-gen: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
