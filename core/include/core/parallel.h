// The one way the system spreads work over threads: every thread a library
// starts is started by one of the three loops below, and none outlives the
// call that started it.
//
//   for_each_index   independent items, each done once, in any order;
//   for_each_until   items claimed in blocks, where an item may say that
//                    nothing after it is needed (the first bad file of a
//                    folder ends a read that stops at it);
//   make_in_order    items made on the workers and taken by the caller's
//                    thread in order, a bounded number ahead (a file written
//                    in order from pieces made side by side).
//
// A task beside the caller's own work is for_each_index over two items.
// How many threads a run takes is worker_count's one rule.
//
// Errors: an item that throws ends its loop. Every item before it (by index)
// is still done, items after it may be left undone, and once every thread
// has ended the exception of the lowest item that threw reaches the caller,
// so a loop fails as a plain loop over the items would. A caller that must
// go on past a failing item keeps the item's error in a slot of its own.
// The loops may be called from any thread, nested included.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace core {

// The threads a run may use: the machine's cores, at most 8.
unsigned worker_count();

// The same, and no more than one for every `least_each` of `items` (at least
// one): fewer items than that are done sooner on one thread than handed out.
unsigned worker_count(std::size_t items, std::size_t least_each = 1);

// The threads a loop runs on, `count` at most (0 counts as 1), and never more
// than it has items. Unnamed, the caller's thread is one of them. Named, the
// loop starts all of them itself, as "<name>_<k>" with k from 0 (the system
// keeps the first 15 bytes), and the caller's thread only waits: work that is
// to run under a name never runs on the caller's thread.
struct Workers {
  Workers(unsigned count) : count(count) {}  // NOLINT: a plain count converts
  Workers(unsigned count, std::string_view name) : count(count), name(name) {}

  unsigned count;
  std::string_view name;
};

namespace detail {

// Starts `started` threads, each running work() (named after `name` when it
// is not empty), runs on_caller() on the caller's thread meanwhile and
// returns once every thread has ended. When a thread cannot be started, or
// on_caller() throws, abandon() is called, which must make work() and
// on_caller() return soon; the started threads are joined and the error
// rethrown. work() must not throw.
void run_threads(std::size_t started, std::string_view name, const std::function<void()>& work,
                 const std::function<void()>& on_caller, const std::function<void()>& abandon);

// What the threads of one claiming loop share: the next unclaimed item, the
// first item no longer needed (after a stop or a throw) and the exception of
// the lowest item that threw.
class Claims {
 public:
  explicit Claims(std::size_t count) : count_(count), end_(count) {}

  std::size_t count() const { return count_; }
  std::size_t claim(std::size_t block) { return next_.fetch_add(block, std::memory_order_relaxed); }
  bool needed(std::size_t i) const { return i < end_.load(std::memory_order_relaxed); }
  // Nothing after item i is needed.
  void stop_after(std::size_t i) { lower_end(i + 1); }
  // Item i threw `error`.
  void fail(std::size_t i, std::exception_ptr error);
  // Nothing more is needed at all.
  void abandon() { lower_end(0); }
  // Rethrows the exception of the lowest item that threw, if any did.
  void rethrow();

 private:
  void lower_end(std::size_t end);

  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> end_;
  std::mutex mu_;
  std::size_t failed_ = 0;
  std::exception_ptr error_;
};

// One thread's share of a claiming loop: blocks of `block` items, each item
// given to body(i) while it is needed; false from body ends the loop after i.
template <typename Body>
void claim_blocks(Claims& claims, std::size_t block, Body& body) {
  for (;;) {
    const std::size_t begin = claims.claim(block);
    if (!claims.needed(begin)) return;
    const std::size_t end = std::min(claims.count(), begin + block);
    for (std::size_t i = begin; i < end && claims.needed(i); ++i) {
      try {
        if (!body(i)) {
          claims.stop_after(i);
          return;
        }
      } catch (...) {
        claims.fail(i, std::current_exception());
        return;
      }
    }
  }
}

// The threads to start for `items` items on `workers`, beside a caller that
// works unless the workers are named.
inline std::size_t threads_to_start(std::size_t items, const Workers& workers) {
  const std::size_t threads = std::min<std::size_t>(std::max(workers.count, 1u), items);
  return workers.name.empty() && threads > 0 ? threads - 1 : threads;
}

}  // namespace detail

// Calls body(i) for every i below `count`, claiming `block` consecutive items
// at a time (at least 1), on `workers`. body returns false when nothing after
// its item is needed: every item before the lowest such one is still done,
// and items after it are not started once any thread has seen the stop.
template <typename Body>
void for_each_until(std::size_t count, Workers workers, std::size_t block, Body body) {
  detail::Claims claims(count);
  block = std::max<std::size_t>(block, 1);
  auto work = [&] { detail::claim_blocks(claims, block, body); };
  const bool caller_works = workers.name.empty();
  detail::run_threads(
      detail::threads_to_start((count + block - 1) / block, workers), workers.name, work,
      [&] {
        if (caller_works) work();
      },
      [&] { claims.abandon(); });
  claims.rethrow();
}

// Calls body(i) once for every i below `count`, on `workers`; returns when
// all are done.
template <typename Body>
void for_each_index(std::size_t count, Workers workers, Body body) {
  for_each_until(count, workers, 1, [&](std::size_t i) {
    body(i);
    return true;
  });
}

// Calls make(k) for every k below `count` on `workers` and take(k) on the
// caller's thread in order of k, each take after its make. Makes run at
// most `ahead` items (at least 1) past the last one taken, so what the items
// hold at once stays bounded. With one unnamed worker each item is made and
// taken in turn on the caller's thread. An exception from make(k) reaches the
// caller at k's turn, in place of take(k); one from take(k) ends the loop at
// once. Either way no make is started after it, and the call returns when
// every thread has ended.
template <typename Make, typename Take>
void make_in_order(std::size_t count, Workers workers, std::size_t ahead, Make make, Take take) {
  if (workers.count <= 1 && workers.name.empty()) {
    for (std::size_t k = 0; k < count; ++k) {
      make(k);
      take(k);
    }
    return;
  }
  ahead = std::max<std::size_t>(ahead, 1);
  std::mutex mu;
  std::condition_variable made_cv;  // an item has been made
  std::condition_variable room_cv;  // an item has been taken, or the loop has ended
  std::vector<char> made(count, 0);
  std::vector<std::exception_ptr> errors(count);
  std::size_t next = 0;
  std::size_t taken = 0;
  bool ended = false;

  auto work = [&] {
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mu);
        room_cv.wait(lock, [&] { return ended || next >= count || next < taken + ahead; });
        if (ended || next >= count) return;
        k = next++;
      }
      try {
        make(k);
      } catch (...) {
        errors[k] = std::current_exception();
      }
      std::lock_guard lock(mu);
      made[k] = 1;
      made_cv.notify_all();
    }
  };
  auto consume = [&] {
    for (std::size_t k = 0; k < count; ++k) {
      {
        std::unique_lock lock(mu);
        made_cv.wait(lock, [&] { return made[k] != 0; });
      }
      if (errors[k]) std::rethrow_exception(errors[k]);
      take(k);
      std::lock_guard lock(mu);
      ++taken;
      room_cv.notify_all();
    }
  };
  auto end = [&] {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    room_cv.notify_all();
  };
  // The caller takes; every maker is a thread of its own.
  detail::run_threads(std::min<std::size_t>(std::max(workers.count, 1u), count), workers.name, work,
                      [&] {
                        consume();
                        end();
                      },
                      end);
}

}  // namespace core
