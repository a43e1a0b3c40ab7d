// The thread loops: every item once, the caller's order where promised, the
// early stop, the error a plain loop would give, and the named threads.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace core {
namespace {

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The threads a loop ran its items on.
class ThreadLog {
 public:
  void note() {
    std::lock_guard lock(mu_);
    ids_.insert(std::this_thread::get_id());
    names_.insert(thread_name());
  }
  std::size_t threads() const { return ids_.size(); }
  bool ran_on_caller() const { return ids_.count(std::this_thread::get_id()) > 0; }
  const std::set<std::string>& names() const { return names_; }

 private:
  std::mutex mu_;
  std::set<std::thread::id> ids_;
  std::set<std::string> names_;
};

struct Shape {
  std::size_t count;
  unsigned workers;
};

// Fewer items than workers, one worker, none, and many of each.
const Shape kShapes[] = {{0, 4}, {1, 4}, {3, 8}, {200, 1}, {200, 0}, {1000, 4}, {1000, 16}};

TEST(ForEachIndex, EveryItemOnceOnNoMoreThreadsThanItems) {
  for (const Shape& s : kShapes) {
    std::vector<std::atomic<int>> seen(s.count);
    ThreadLog log;
    for_each_index(s.count, s.workers, [&](std::size_t i) {
      log.note();
      ++seen[i];
    });
    for (std::size_t i = 0; i < s.count; ++i) ASSERT_EQ(seen[i].load(), 1) << s.count << " items, item " << i;
    EXPECT_LE(log.threads(), std::min<std::size_t>(std::max(s.workers, 1u), s.count)) << s.count;
    if (s.workers <= 1 && s.count > 0) { EXPECT_TRUE(log.ran_on_caller()) << "one worker is the caller's thread"; }
  }
}

TEST(ForEachIndex, NamedWorkersDoAllTheWorkAndTheCallerOnlyWaits) {
  for (const Shape& s : {Shape{3, 8}, Shape{40, 1}, Shape{1000, 4}}) {
    ThreadLog log;
    for_each_index(s.count, Workers(s.workers, "p2"), [&](std::size_t) { log.note(); });
    EXPECT_FALSE(log.ran_on_caller()) << s.count;
    EXPECT_LE(log.threads(), std::min<std::size_t>(s.workers, s.count));
    for (const std::string& name : log.names()) EXPECT_EQ(name.rfind("p2_", 0), 0u) << name;
  }
  // Long names are cut to what the system keeps rather than refused.
  ThreadLog log;
  for_each_index(2, Workers(2, "a_rather_long_thread_name"), [&](std::size_t) { log.note(); });
  for (const std::string& name : log.names()) EXPECT_EQ(name, "a_rather_long_t");
}

// Items 7 and 30 throw; item 7 is made to throw last, so the error that
// reaches the caller is the lowest item's, not the first one thrown.
TEST(ForEachIndex, LowestThrowingItemReachesTheCallerAfterEveryEarlierItem) {
  for (unsigned workers : {1u, 2u, 4u, 8u}) {
    std::vector<std::atomic<int>> seen(100);
    std::mutex mu;
    std::condition_variable cv;
    bool thirty_thrown = false;
    try {
      for_each_index(seen.size(), workers, [&](std::size_t i) {
        ++seen[i];
        if (i == 30) {
          {
            std::lock_guard lock(mu);
            thirty_thrown = true;
          }
          cv.notify_all();
          throw std::runtime_error("item 30");
        }
        if (i == 7) {
          // With one worker item 30 is never reached; the wait only orders
          // the throws where it can, so its limit decides nothing.
          std::unique_lock lock(mu);
          if (workers > 1) cv.wait_for(lock, std::chrono::seconds(5), [&] { return thirty_thrown; });
          throw std::logic_error("item 7");
        }
      });
      FAIL() << "no error reached the caller";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "item 7") << workers;
    }
    for (std::size_t i = 0; i <= 7; ++i) EXPECT_EQ(seen[i].load(), 1) << workers << " workers, item " << i;
    if (workers == 1) {
      for (std::size_t i = 8; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 0) << "item " << i;
    }
  }
}

TEST(ForEachUntil, EverythingBeforeTheStopIsDoneAndOneWorkerStopsThere) {
  struct Case {
    unsigned workers;
    std::size_t block;
  } cases[] = {{1, 1}, {1, 32}, {4, 1}, {4, 8}, {8, 32}, {3, 0}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> seen(500);
    // Items 120 and 300 need nothing after them; 120 is the stop.
    for_each_until(seen.size(), c.workers, c.block, [&](std::size_t i) {
      ++seen[i];
      return i != 120 && i != 300;
    });
    for (std::size_t i = 0; i <= 120; ++i) ASSERT_EQ(seen[i].load(), 1) << c.workers << "/" << c.block << ": " << i;
    for (std::size_t i = 121; i < seen.size(); ++i) {
      ASSERT_LE(seen[i].load(), 1) << i;
      if (c.workers == 1) { ASSERT_EQ(seen[i].load(), 0) << "one worker stops at the stop, item " << i; }
    }
  }
}

TEST(ForEachUntil, ThrowAndStopTogetherGiveTheLowest) {
  // A stop below the throw: no error; a throw below the stop: its error.
  for (unsigned workers : {1u, 4u}) {
    EXPECT_NO_THROW(for_each_until(100, workers, 4, [](std::size_t i) {
      if (i == 60) throw std::runtime_error("after the stop");
      return i != 10;
    }));
    EXPECT_THROW(for_each_until(100, workers, 4,
                                [](std::size_t i) {
                                  if (i == 10) throw std::runtime_error("before the stop");
                                  return i != 60;
                                }),
                 std::runtime_error);
  }
}

TEST(MakeInOrder, TakesInOrderWhateverOrderTheMakesEndIn) {
  const Shape shapes[] = {{0, 4}, {1, 4}, {3, 8}, {300, 1}, {300, 4}, {300, 16}};
  for (const Shape& s : shapes) {
    for (std::size_t ahead : {1u, 5u}) {
      std::vector<std::size_t> slots(s.count, 0);
      std::vector<std::size_t> order;
      std::atomic<std::size_t> taken{0};
      std::atomic<bool> too_far{false};
      ThreadLog makers;
      make_in_order(
          s.count, s.workers, ahead,
          [&](std::size_t k) {
            makers.note();
            if (k >= taken.load() + ahead) too_far = true;
            // Uneven work, so later items often end first.
            for (std::size_t y = (k * 7919) % 7; y > 0; --y) std::this_thread::yield();
            slots[k] = k + 1;
          },
          [&](std::size_t k) {
            EXPECT_EQ(slots[k], k + 1) << "take before its make";
            order.push_back(k);
            ++taken;
          });
      ASSERT_EQ(order.size(), s.count);
      for (std::size_t k = 0; k < s.count; ++k) ASSERT_EQ(order[k], k);
      EXPECT_FALSE(too_far) << "a make ran more than " << ahead << " past the takes";
      EXPECT_LE(makers.threads(), std::min<std::size_t>(std::max(s.workers, 1u), s.count));
      if (s.workers > 1 && s.count > 0) { EXPECT_FALSE(makers.ran_on_caller()) << "the caller only takes"; }
    }
  }
}

TEST(MakeInOrder, ErrorsEndTheLoopAtTheirTurn) {
  for (unsigned workers : {1u, 4u}) {
    // A failed make is met in its place: everything before it taken, nothing after.
    std::vector<std::size_t> order;
    try {
      make_in_order(
          100, workers, 8,
          [](std::size_t k) {
            if (k == 13 || k == 40) throw std::runtime_error("make " + std::to_string(k));
          },
          [&](std::size_t k) { order.push_back(k); });
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "make 13");
    }
    EXPECT_EQ(order.size(), 13u);

    // A failed take ends it at once, and no make is left running.
    std::atomic<std::size_t> made{0};
    order.clear();
    EXPECT_THROW(make_in_order(
                     1000, workers, 4, [&](std::size_t) { ++made; },
                     [&](std::size_t k) {
                       if (k == 5) throw std::runtime_error("disk full");
                       order.push_back(k);
                     }),
                 std::runtime_error);
    EXPECT_EQ(order.size(), 5u);
    EXPECT_LE(made.load(), 5u + 4u) << "makes went on past the bound";
  }
}

TEST(WorkerCount, OneRuleForEveryRun) {
  const unsigned cores = worker_count();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, 8u);
  struct Case {
    std::size_t items, least_each;
    unsigned expected;
  } cases[] = {
      {0, 256, 1}, {255, 256, 1}, {512, 256, std::min(2u, cores)}, {1u << 20, 256, cores},
      {3, 1, std::min(3u, cores)}, {5, 0, std::min(5u, cores)},
  };
  for (const Case& c : cases) EXPECT_EQ(worker_count(c.items, c.least_each), c.expected) << c.items;
}

}  // namespace
}  // namespace core
