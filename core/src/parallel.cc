/*
 * Chooses worker counts and runs work on threads. run_threads starts the threads, runs on_caller
 * on the calling thread, and always joins every started thread before returning or rethrowing.
 * Claims records the error with the lowest failing index and lowers a shared end bound so later
 * items can stop.
 */
#include "core/parallel.h"

#include <pthread.h>

#include <string>
#include <thread>

namespace core {

// hardware_concurrency may return 0; the clamp turns that into 1 and caps the result at 8.
unsigned worker_count() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

unsigned worker_count(std::size_t items, std::size_t least_each) {
  // For example, 1000 items at 300 each gives 3 workers; a least_each of 0 is treated as 1, and
  // fewer items than least_each still give one worker.
  const std::size_t wanted = items / std::max<std::size_t>(least_each, 1);
  return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, worker_count()));
}

namespace detail {

void run_threads(std::size_t started, std::string_view name, const std::function<void()>& work,
                 const std::function<void()>& on_caller, const std::function<void()>& abandon) {
  std::vector<std::thread> threads;
  auto join = [&] {
    for (std::thread& t : threads) t.join();
  };
  try {
    threads.reserve(started);
    for (std::size_t k = 0; k < started; ++k) {
      if (name.empty()) {
        threads.emplace_back(work);
      } else {
        // Named before any work runs on it. Linux keeps 15 bytes of a name.
        std::string thread_name = std::string(name) + "_" + std::to_string(k);
        thread_name.resize(std::min<std::size_t>(thread_name.size(), 15));
        // thread_name is captured by value because the loop's string is destroyed before the
        // thread may run.
        threads.emplace_back([&work, thread_name] {
          pthread_setname_np(pthread_self(), thread_name.c_str());
          work();
        });
      }
    }
    on_caller();
  } catch (...) {
    abandon();
    join();
    throw;
  }
  join();
}

}  // namespace detail

// Only ever lowers the bound. On failure compare_exchange_weak reloads seen, and the loop stops
// once end is no longer below the current value.
void detail::Claims::lower_end(std::size_t end) {
  std::size_t seen = end_.load(std::memory_order_relaxed);
  while (end < seen && !end_.compare_exchange_weak(seen, end, std::memory_order_relaxed)) {
  }
}

// Keeps the error from the lowest failing index, so the result does not depend on thread timing,
// then asks work after index i to stop.
void detail::Claims::fail(std::size_t i, std::exception_ptr error) {
  {
    std::lock_guard lock(mu_);
    if (!error_ || i < failed_) {
      failed_ = i;
      error_ = std::move(error);
    }
  }
  stop_after(i);
}

// Rethrows the error from the lowest failing index, if any.
void detail::Claims::rethrow() {
  // Every thread has ended: no lock needed.
  if (error_) std::rethrow_exception(error_);
}

}  // namespace core
