// tavren-gen: writes a synthetic work directory for benchmarks and demos.
//
// Its command line, its errors and its output are tavren's: `--version`, a
// mistyped option named with the one it seems to mean, errors in one line on
// standard error with the paths and arguments in it escaped, exit code 2 when
// the command line is wrong and nothing was written ("...; see tavren-gen
// --help"), 1 when writing failed, standard output included.
#include <climits>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "core/printable.h"
#include "error_line.h"
#include "generator.h"
#include "option_hint.h"
#include "standard_output.h"
#include "whole_number.h"

namespace {

using tavren_cli::kExitFailure;
using tavren_cli::kExitUsage;

int report(const std::string& message, int code) { return tavren_cli::report_error("tavren-gen", message, code); }

}  // namespace

int main(int argc, char** argv) {
  tavren_cli::ignore_write_signals();
  CLI::App app{"Writes a deterministic synthetic work directory (events/*.json).", "tavren-gen"};
  app.set_version_flag("-V,--version", "tavren-gen " TAVREN_VERSION, "Print the version and exit");
  std::string dir;
  gen::Options options;
  bool no_drifts = false;
  std::string detail = "full";
  app.add_option("DIR", dir, "work directory to create")->type_name("")->required();
  app.add_option("--commits", options.commits, "number of commits in the history (about 9.7 event files each)")
      ->transform(tavren_cli::whole_number(0, INT_MAX))
      ->capture_default_str();
  app.add_option("--seed", options.seed, "seed of the history: the same seed gives the same files")
      ->transform(tavren_cli::whole_number(0, UINT64_MAX))
      ->capture_default_str();
  // Given once and without a value, as every other option.
  app.add_flag("--no-drifts", no_drifts, "leave out the injected drifts")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  app.add_option("--event-detail", detail,
                 "what each event carries: full (job steps, stack frames, per-package coverage, diff lists; "
                 "about 2.9 KB a file) or brief (the summaries and the lists the phases read, the same history; "
                 "about 1.7 KB a file)")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            return value == "full" || value == "brief" ? "" : "'" + value + "' is not full or brief";
          },
          "{full,brief}"))
      ->capture_default_str();
  try {
    tavren_cli::parse_command_line(app, {argv + 1, argv + argc});
  } catch (const CLI::Success& e) {
    // The help or the version, written as any other output: one that cannot
    // be is an error.
    try {
      return tavren_cli::write_help_or_version(app, e);
    } catch (const std::exception& failed) {
      return report(failed.what(), kExitFailure);
    }
  } catch (const CLI::ParseError& e) {
    return report(tavren_cli::usage_problem(e, app), kExitUsage);
  }
  // The empty text would write events/ wherever the command runs.
  if (dir.empty()) return report("DIR is an empty path (give the work directory, such as . for this folder)", kExitUsage);
  options.drifts = !no_drifts;
  options.detail = detail == "brief" ? gen::Detail::kBrief : gen::Detail::kFull;
  try {
    const gen::Stats stats = gen::generate_workdir(dir, options);
    tavren_cli::write_out(std::to_string(stats.events) + " events, " + std::to_string(stats.bytes) +
                          " bytes written to " + core::printable(dir + "/events") + "\n");
  } catch (const std::exception& e) {
    return report(e.what(), kExitFailure);
  }
  return 0;
}
