// The runs of all ten families: one after the other on the caller's thread, or
// on a pool of named worker threads. Both read events/ once for all families
// (the parallel run parses the files on the pool) and then run each family
// over the shared digests.

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/errors.h"
#include "core/printable.h"
#include "one_pass.h"
#include "quelmor/quelmor.h"
#include "workdir/families.h"

namespace quelmor {
namespace {

constexpr unsigned kEveryFamily = (1u << workdir::kFamilyCount) - 1;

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

}  // namespace

std::vector<std::pair<std::string, std::vector<Signal>>> Quelmor::run_all() {
  struct Release {
    EventPass* pass;
    ~Release() { _end_pass(pass); }
  } pass{_start_pass(kEveryFamily)};
  while (_pass_step(*pass.pass)) {
  }
  pass.pass->end_reading();
  std::vector<std::pair<std::string, std::vector<Signal>>> results;
  // The first failing family ends the call; the families after it keep the
  // files of earlier passes.
  for (std::size_t index = 0; index < kAllFamilies; ++index) {
    results.emplace_back(family_name(index), _run_family(index, *pass.pass));
    _release_family(*pass.pass, index);
  }
  return results;
}

std::vector<std::pair<std::string, std::vector<Signal>>> Quelmor::run_all_parallel(int max_workers,
                                                                                  const FailureFn& on_failure) {
  if (max_workers < 1) {
    throw core::Error("max_workers must be at least 1, not " + std::to_string(max_workers));
  }
  struct Release {
    EventPass* pass;
    ~Release() { _end_pass(pass); }
  } pass{_start_pass(kEveryFamily)};

  // After the read, the families are cut into units: git is one unit, every
  // other family with events one unit per piece, a family that fails before
  // emitting or has no events one unit that reports it. Units are taken in
  // family order, so families start in family order as workers become free,
  // and the big ones are shared by all workers.
  struct Unit {
    std::size_t family;
    std::size_t piece;
  };
  struct Done {
    std::size_t index;
    std::vector<Signal> signals;
    std::exception_ptr error;
  };
  const auto workers = static_cast<std::size_t>(max_workers);
  std::mutex mu;
  std::condition_variable phase_cv;  // every worker has finished a phase
  std::condition_variable done_cv;   // a family has completed
  std::size_t readers_finished = 0;
  std::size_t preparers_finished = 0;
  bool stop = false;
  std::vector<FamilyRun> runs(kAllFamilies);
  std::atomic<std::size_t> next_prepare{1};
  std::vector<Unit> units;
  std::atomic<std::size_t> next_unit{0};
  std::array<std::atomic<std::size_t>, kAllFamilies> pieces_left{};
  std::deque<Done> done;

  auto finish = [&](std::size_t index, auto&& body) {
    Done result{index, {}, nullptr};
    try {
      result.signals = body();
    } catch (...) {
      result.error = std::current_exception();
    }
    if (index != 0) runs[index] = FamilyRun();
    _release_family(*pass.pass, index);
    std::lock_guard lock(mu);
    done.push_back(std::move(result));
    done_cv.notify_one();
  };

  auto work = [&](std::size_t number) {
    std::string name = "p2_" + std::to_string(number);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    while (_pass_step(*pass.pass)) {
    }
    {
      // A family may start only when every file has been digested, including
      // the ones other workers are still reading.
      std::unique_lock lock(mu);
      if (++readers_finished == workers) phase_cv.notify_all();
      phase_cv.wait(lock, [&] { return readers_finished == workers || stop; });
      if (stop) return;
    }
    for (std::size_t f; (f = next_prepare.fetch_add(1)) < kAllFamilies;) {
      runs[f] = _prepare_family(f, *pass.pass, 4 * workers);
    }
    {
      std::unique_lock lock(mu);
      if (++preparers_finished == workers) {
        pass.pass->end_reading();
        for (std::size_t f = 0; f < kAllFamilies; ++f) {
          std::size_t n = f == 0 ? 1 : std::max<std::size_t>(1, runs[f].pieces);
          pieces_left[f].store(n);
          for (std::size_t p = 0; p < n; ++p) units.push_back({f, p});
        }
        phase_cv.notify_all();
      }
      phase_cv.wait(lock, [&] { return preparers_finished == workers || stop; });
    }
    for (std::size_t u; (u = next_unit.fetch_add(1)) < units.size();) {
      {
        std::lock_guard lock(mu);
        if (stop) return;
      }
      const Unit unit = units[u];
      FamilyRun& run = runs[unit.family];
      if (unit.family == 0) {
        finish(0, [&] { return _run_family(0, *pass.pass); });
      } else if (run.pieces == 0) {
        finish(unit.family, [&] { return _finish_family(run); });
      } else {
        _emit_piece(run, unit.piece);
        // The worker that emits a family's last piece writes its file.
        if (pieces_left[unit.family].fetch_sub(1) == 1) finish(unit.family, [&] { return _finish_family(run); });
      }
    }
  };

  std::vector<std::thread> pool;
  auto shut_down = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    phase_cv.notify_all();
    for (std::thread& t : pool) t.join();
    pool.clear();
  };

  std::vector<std::pair<std::string, std::vector<Signal>>> results;
  try {
    pool.reserve(workers);
    for (std::size_t k = 0; k < workers; ++k) pool.emplace_back(work, k);
    // Results are taken as families complete; only this thread writes the
    // failure lines, so they never interleave.
    for (std::size_t collected = 0; collected < kAllFamilies; ++collected) {
      std::unique_lock lock(mu);
      done_cv.wait(lock, [&] { return !done.empty(); });
      Done result = std::move(done.front());
      done.pop_front();
      lock.unlock();
      std::string family = family_name(result.index);
      if (result.error) {
        std::string message = core::printable(message_of(result.error));
        if (on_failure) {
          on_failure(family, message);
        } else {
          std::cout << "  [Phase 2] " << family << " failed: " << message << "\n" << std::flush;
        }
        results.emplace_back(std::move(family), std::vector<Signal>{});
      } else {
        results.emplace_back(std::move(family), std::move(result.signals));
      }
    }
  } catch (...) {
    shut_down();
    throw;
  }
  shut_down();
  return results;
}

}  // namespace quelmor
