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
  app.add_option("dir", dir, "work directory to create")->required();
  app.add_option("--commits", options.commits, "number of commits in the history (about 9.7 event files each)")
      ->capture_default_str();
  app.add_option("--seed", options.seed, "seed of the history: the same seed gives the same files")
      ->capture_default_str();
  app.add_flag("--no-drifts", no_drifts, "leave out the injected drifts");
  CLI11_PARSE(app, argc, argv);
  options.drifts = !no_drifts;
  try {
    const gen::Stats stats = gen::generate_workdir(dir, options);
    std::printf("%zu events, %zu bytes written to %s/events\n", stats.events, stats.bytes, dir.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavren-gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
