// The runs of all ten families: one after the other on the caller's thread, or
// on a pool of named worker threads. Both read events/ once for all families
// (the parallel run parses the files on the pool) and then run each family
// over the shared digests.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/file_group.h"
#include "core/log.h"
#include "core/parallel.h"
#include "core/printable.h"
#include "one_pass.h"
#include "quelmor/quelmor.h"
#include "workdir/families.h"

namespace quelmor {
namespace {

namespace fs = std::filesystem;

std::string family_name(std::size_t index) {
  return std::string(workdir::SIGNAL_FAMILIES[index].name);
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// What one count of passed-over events says: "N event file(s)", and each
// value with its count ("" when it counted none).
struct Counted {
  std::string files;
  std::string values;
};

Counted counted(const PassedOver& passed) {
  std::size_t total = 0;
  Counted out;
  for (const auto& [value, count] : passed.counts) {
    total += count;
    out.values += (out.values.empty() ? "" : ", ") + value + " (" + std::to_string(count) + ")";
  }
  out.files = std::to_string(total) + " event file" + (total == 1 ? "" : "s");
  return out;
}

// Says once, after a read for every family, how many event files no family
// took, and why: their source_family is none of the table's, or it is that
// of a family picked by source_type (commits: "version_control") and their
// source_type is not the family's. Such an event gives no signal and no
// error, so without this a run would not say why its events counted for
// nothing. Not after a read that failed, which fails every family and was
// cut short.
void tell_passed_over(const std::vector<Digest>& digests, const PassedOver& unknown_families,
                      const PassedOver& unpicked_types) {
  if (unknown_families.counts.empty() && unpicked_types.counts.empty()) return;
  if (std::any_of(digests.begin(), digests.end(), [](const Digest& d) { return bool(d.load_error); })) return;
  auto& log = core::named_logger("tavren.phase2");
  if (const Counted unknown = counted(unknown_families); !unknown.values.empty()) {
    std::string known;
    for (const workdir::SignalFamily& f : workdir::SIGNAL_FAMILIES) {
      known += (known.empty() ? "\"" : ", \"") + std::string(f.source_family) + "\"";
      if (f.name == "git") known += " (with source_type \"" + std::string(f.source_type) + "\")";
    }
    core::log_warning(log, "tavren: phase 2 passed over " + unknown.files +
                               " whose source_family it does not know: " + unknown.values + "; it knows " + known);
  }
  if (const Counted unpicked = counted(unpicked_types); !unpicked.values.empty()) {
    const workdir::SignalFamily& git = workdir::family("git");
    core::log_warning(log, "tavren: phase 2 passed over " + unpicked.files + " of source_family \"" +
                               std::string(git.source_family) + "\" whose source_type is not \"" +
                               std::string(git.source_type) + "\": " + unpicked.values);
  }
}

// Says which signal files a run left from an earlier run because their family
// has no events now (its events gone, or given a source_family of another
// spelling): the later phases read such a file as current, and without this
// line a run whose phase 2 wrote fewer signals would not say why phase 3
// still explained the old ones, nor how to be rid of them.
void tell_kept(const std::vector<fs::path>& kept) {
  if (kept.empty()) return;
  const bool one = kept.size() == 1;
  std::string names;
  for (const fs::path& file : kept) names += (names.empty() ? "" : ", ") + file.string();
  core::log_warning(core::named_logger("tavren.phase2"),
                    "tavren: phase 2 left " + std::to_string(kept.size()) + " signal file" + (one ? "" : "s") +
                        " of an earlier run in place, as " + (one ? "its family has" : "their families have") +
                        " no events now; phases 3 to 5 read " + (one ? "it" : "them") + " as current (remove " +
                        (one ? "it" : "a file") + " to drop its signals): " + names);
}

// One step of the families' runs after the read: git whole, or one piece of
// another family; a family that fails before emitting, or has no events, is
// one step that reports it.
struct Unit {
  std::size_t family;
  std::size_t piece;
};

}  // namespace

std::vector<std::pair<std::string, std::vector<Signal>>> Quelmor::run_all(const AfterReadingFn& after_reading) {
  struct Release {
    EventPass* pass;
    ~Release() { _end_pass(pass); }
  } pass{_start_pass(kEveryFamily)};
  _read_pass(*pass.pass, 1);
  pass.pass->end_reading();
  if (after_reading) after_reading();
  tell_passed_over(pass.pass->digests, pass.pass->unknown_families, pass.pass->unpicked_types);
  // The first failing family ends the call, and the files the families
  // before it made go with `done`.
  std::vector<FamilyDone> done;
  done.reserve(kAllFamilies);
  for (std::size_t index = 0; index < kAllFamilies; ++index) {
    done.push_back(_run_family(index, *pass.pass));
    _release_family(*pass.pass, index);
  }
  return _collect(done, {});
}

std::vector<std::pair<std::string, std::vector<Signal>>> Quelmor::run_all_parallel(
    int max_workers, const FailureFn& on_failure, const AfterReadingFn& after_reading) {
  if (max_workers < 1) {
    throw core::Error("max_workers must be at least 1, not " + std::to_string(max_workers));
  }
  // A failure nobody is told of would pass for a family without signals.
  if (!on_failure) throw core::Error("run_all_parallel needs a function to tell each failing family to");
  // Every step runs on the pool's named threads; between steps, and while
  // they run, the calling thread only waits, and at the end it collects.
  const core::Workers pool(static_cast<unsigned>(max_workers), "p2");
  struct Release {
    EventPass* pass;
    ~Release() { _end_pass(pass); }
  } pass{_start_pass(kEveryFamily)};
  // A family may start only when every file has been digested.
  _read_pass(*pass.pass, pool);
  tell_passed_over(pass.pass->digests, pass.pass->unknown_families, pass.pass->unpicked_types);
  std::vector<FamilyRun> runs = _prepare_families(*pass.pass, pool);
  pass.pass->end_reading();
  if (after_reading) after_reading();
  std::vector<FamilyDone> done = _run_families(*pass.pass, runs, pool);
  return _collect(done, on_failure);
}

std::vector<Quelmor::FamilyRun> Quelmor::_prepare_families(const EventPass& pass, const core::Workers& pool) const {
  // Git runs whole (index 0); each other family is cut into a few pieces per
  // worker, so that the big ones are shared by all workers.
  std::vector<FamilyRun> runs(kAllFamilies);
  core::for_each_index(kAllFamilies - 1, pool,
                       [&](std::size_t k) { runs[k + 1] = _prepare_family(k + 1, pass, 4 * pool.count); });
  return runs;
}

std::vector<Quelmor::FamilyDone> Quelmor::_run_families(EventPass& pass, std::vector<FamilyRun>& runs,
                                                        const core::Workers& pool) const {
  // Units in family order, so families start in family order as workers
  // become free.
  std::vector<Unit> units;
  for (std::size_t f = 0; f < kAllFamilies; ++f) {
    const std::size_t n = f == 0 ? 1 : std::max<std::size_t>(1, runs[f].pieces);
    for (std::size_t p = 0; p < n; ++p) units.push_back({f, p});
  }
  std::mutex mu;
  std::vector<FamilyDone> done;
  done.reserve(kAllFamilies);
  auto finish = [&](std::size_t index, auto&& body) {
    FamilyDone result{index, {}, std::nullopt, nullptr};
    try {
      result = body();
    } catch (...) {
      result.error = std::current_exception();
    }
    if (index != 0) runs[index] = FamilyRun();
    _release_family(pass, index);
    std::lock_guard lock(mu);
    done.push_back(std::move(result));
  };
  core::for_each_index(units.size(), pool, [&](std::size_t u) {
    const Unit unit = units[u];
    FamilyRun& run = runs[unit.family];
    if (unit.family == 0) {
      finish(0, [&] { return _run_family(0, pass); });
    } else if (run.pieces == 0) {
      finish(unit.family, [&] { return _finish_family(run); });
    } else if (_emit_piece(run, unit.piece)) {
      // The worker that writes a family's last piece ends the family.
      finish(unit.family, [&] { return _finish_family(run); });
    }
  });
  return done;
}

std::vector<std::pair<std::string, std::vector<Signal>>> Quelmor::_collect(std::vector<FamilyDone>& done,
                                                                          const FailureFn& on_failure) const {
  // Only this thread tells the failures, so what it tells never interleaves.
  std::vector<std::pair<std::string, std::vector<Signal>>> results;
  bool failed = false;
  for (FamilyDone& result : done) {
    std::string family = family_name(result.index);
    if (result.error) {
      failed = true;
      on_failure(family, core::printable(message_of(result.error)));
      results.emplace_back(std::move(family), std::vector<Signal>{});
    } else {
      results.emplace_back(std::move(family), std::move(result.signals));
    }
  }
  // A failed family fails the phase: the files the others made are dropped
  // with `done`, and phase2/ stays as the last run that passed left it.
  if (failed) return results;
  // Every family's file takes its name together, all or none: a name refused
  // leaves every file of phase2/ as it was.
  core::FileGroup files;
  std::vector<fs::path> kept;
  for (std::size_t index = 0; index < kAllFamilies; ++index) {
    for (FamilyDone& result : done) {
      if (result.index != index) continue;
      if (result.file) {
        result.file->add_to(files);
        continue;
      }
      fs::path earlier = output_path_ / std::string(workdir::SIGNAL_FAMILIES[index].signal_file);
      if (std::error_code ec; fs::exists(earlier, ec)) kept.push_back(std::move(earlier));
    }
  }
  files.commit();
  tell_kept(kept);
  return results;
}

}  // namespace quelmor
