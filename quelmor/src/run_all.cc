// The runs of all ten families: one after the other on the caller's thread, or
// on a pool of named worker threads. Both read events/ once for all families
// (the parallel run parses the files on the pool) and then run each family
// over the shared digests.

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/errors.h"
#include "quelmor/family_metrics.h"
#include "quelmor/quelmor.h"

namespace quelmor {
namespace {

constexpr unsigned kEveryFamily = (1u << 10) - 1;

std::string family_name(std::size_t index) {
  return index == 0 ? std::string("git") : std::string(kFamilySpecs[index - 1].family);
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
  std::vector<std::pair<std::string, std::vector<Signal>>> results;
  // The first failing family ends the call; the families after it keep the
  // files of earlier passes.
  for (std::size_t index = 0; index < kAllFamilies; ++index) {
    results.emplace_back(family_name(index), _run_family(index, *pass.pass));
    _release_family(*pass.pass, index);
  }
  return results;
}

std::vector<std::pair<std::string, std::vector<Signal>>> Quelmor::run_all_parallel(int max_workers) {
  if (max_workers < 1) {
    throw core::Error("max_workers must be at least 1, not " + std::to_string(max_workers));
  }
  struct Release {
    EventPass* pass;
    ~Release() { _end_pass(pass); }
  } pass{_start_pass(kEveryFamily)};

  struct Done {
    std::size_t index;
    std::vector<Signal> signals;
    std::exception_ptr error;
  };
  std::mutex mu;
  std::condition_variable parsed_cv;  // every worker has finished reading
  std::condition_variable done_cv;    // a family task has completed
  const auto workers = static_cast<std::size_t>(max_workers);
  std::size_t parsers_finished = 0;
  std::size_t next_family = 0;
  bool stop = false;
  std::deque<Done> done;

  auto work = [&](std::size_t number) {
    std::string name = "p2_" + std::to_string(number);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    while (_pass_step(*pass.pass)) {
    }
    std::unique_lock lock(mu);
    // A family may start only when every file has been digested, including
    // the ones other workers are still reading.
    if (++parsers_finished == workers) parsed_cv.notify_all();
    parsed_cv.wait(lock, [&] { return parsers_finished == workers || stop; });
    // Families start in family order as workers become free.
    while (!stop && next_family < kAllFamilies) {
      std::size_t index = next_family++;
      lock.unlock();
      Done result{index, {}, nullptr};
      try {
        result.signals = _run_family(index, *pass.pass);
      } catch (...) {
        result.error = std::current_exception();
      }
      _release_family(*pass.pass, index);
      lock.lock();
      done.push_back(std::move(result));
      done_cv.notify_one();
    }
  };

  std::vector<std::thread> pool;
  auto shut_down = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    parsed_cv.notify_all();
    for (std::thread& t : pool) t.join();
    pool.clear();
  };

  std::vector<std::pair<std::string, std::vector<Signal>>> results;
  try {
    pool.reserve(workers);
    for (std::size_t k = 0; k < workers; ++k) pool.emplace_back(work, k);
    // Results are taken as tasks complete; only this thread writes the
    // failure lines, so they never interleave.
    for (std::size_t collected = 0; collected < kAllFamilies; ++collected) {
      std::unique_lock lock(mu);
      done_cv.wait(lock, [&] { return !done.empty(); });
      Done result = std::move(done.front());
      done.pop_front();
      lock.unlock();
      std::string family = family_name(result.index);
      if (result.error) {
        std::cout << "  [Phase 2] " << family << " failed: " << message_of(result.error) << "\n" << std::flush;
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
