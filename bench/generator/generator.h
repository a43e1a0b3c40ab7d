// Deterministic generator of realistic work directories: a synthetic project
// history (commits with the CI runs, test reports, coverage, dependency, schema,
// configuration, release, security and error events around them) written as
// Phase 1 event files for benchmarks, demos and end-to-end tests.
// Stateless; any thread may call it, one call per target folder at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace gen {

// How much of what a source system reports each event carries. Both give the
// same history (the same events, names and every value the phases read), so
// the phases have the same work to do; brief events are less text to read.
enum class Detail {
  kFull,   // job steps, stack frames, per-package coverage, diff lists: about 2.9 KB a file
  kBrief,  // the summaries and the lists the phases read, as many CI, test and
           // scanner adapters send them: about 1.7 KB a file
};

struct Options {
  int commits = 100;       // length of the history; about 9.7 event files per commit
  std::uint64_t seed = 1;  // same seed, same history
  bool drifts = true;      // inject stretches of unusual behaviour for the later phases to find
  Detail detail = Detail::kFull;
};

struct Stats {
  std::size_t events = 0;  // event files written
  std::size_t bytes = 0;   // their total size
};

// Writes tvn_dir/events/*.json (creating the folders); the same options give
// byte-identical files. Refuses (core::Error, nothing written) when the events
// folder already holds *.json files, since stale events would mix into the new
// history, and when tvn_dir or its events/ is there but no folder; throws
// std::invalid_argument when commits is negative, and std::system_error when a
// folder or file cannot be written.
Stats generate_workdir(const std::filesystem::path& tvn_dir, const Options& options);

}  // namespace gen
