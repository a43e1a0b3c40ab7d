// The one way a run spreads independent work over threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace core {

// Runs body(k) for every k below `count`, each once, on up to `workers`
// threads (the caller's among them); returns when all are done. `body` must
// not throw.
template <typename Body>
void for_each_index(std::size_t count, unsigned workers, Body body) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < count;) body(k);
  };
  std::vector<std::thread> pool;
  const std::size_t threads = std::min<std::size_t>(std::max(workers, 1u), count);
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

// The threads a loader may use: the machine's cores, at most 8.
inline unsigned worker_count() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

}  // namespace core
