// Several operations as one write transaction, and stores on one file that
// write at the same time.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "ormatel/sqlite_ormatel.h"
#include "store_test_support.h"

namespace ormatel {
namespace {

using core::json;

class TransactionTest : public testing_support::StoreTest {
 protected:
  // One of each changing operation on the example pattern: its id.
  static std::string write_one_of_each(SQLiteOrmatel& store) {
    const std::string id = store.create_pattern(candidate());
    store.increment_pattern(id, json::array({"e3"}), "2025-02-01T00:00:00Z");
    store.update_pattern(id, {{"description_semantic", "A sentence."}});
    store.create_knowledge(artifact_of(id));
    store.expire_pattern(id);
    return id;
  }
  std::int64_t rows() const {
    return count("patterns") + count("knowledge") + count("pattern_signals") + count("pattern_history");
  }
};

TEST_F(TransactionTest, OperationsInsideBecomeDurableTogetherAtCommit) {
  SQLiteOrmatel store(db_path());
  {
    SQLiteOrmatel::Transaction txn(store, "test run");
    const std::string id = write_one_of_each(store);
    // The store sees its own writes; no other connection sees any yet.
    EXPECT_EQ((*store.get_pattern(id))["occurrence_count"], 2);
    EXPECT_EQ(store.get_pattern_history(id).size(), 5u);
    EXPECT_EQ(rows(), 0);
    txn.commit();
  }
  // 1 pattern, 1 artifact, 3 links, 5 history entries.
  EXPECT_EQ(rows(), 10);
}

TEST_F(TransactionTest, LeftWithoutCommitNothingStays) {
  SQLiteOrmatel store(db_path());
  {
    SQLiteOrmatel::Transaction txn(store, "test run");
    write_one_of_each(store);
  }
  EXPECT_EQ(rows(), 0);
  // The store goes on committing each operation on its own.
  write_one_of_each(store);
  EXPECT_EQ(rows(), 10);
}

TEST_F(TransactionTest, AFailingOperationUndoesOnlyItself) {
  SQLiteOrmatel store(db_path());
  SQLiteOrmatel::Transaction txn(store, "test run");
  const std::string id = write_one_of_each(store);
  // An artifact derived from no pattern passes its insert and fails at its
  // history entry: the insert goes with it, the transaction stays.
  json orphan = store.list_knowledge()[0];
  orphan.erase("knowledge_id");
  orphan["derived_from"] = nullptr;
  orphan["fingerprint"] = "orphan";
  EXPECT_THROW(store.create_knowledge(orphan), core::TypeError);
  EXPECT_FALSE(store.get_knowledge_by_fingerprint("orphan", "local").has_value());
  store.update_pattern(id, {{"confidence_tier", "confirmed"}});
  txn.commit();
  EXPECT_EQ(count("knowledge"), 1);
  EXPECT_EQ(count("pattern_history"), 6);
  EXPECT_EQ(store.get_pattern_history(id).back()["action"], "updated");
}

TEST_F(TransactionTest, OneAtATimeAndOnlyOnAnOpenStore) {
  SQLiteOrmatel store(db_path());
  {
    SQLiteOrmatel::Transaction txn(store, "first");
    try {
      SQLiteOrmatel::Transaction inner(store, "second");
      ADD_FAILURE() << "a second transaction opened inside the first";
    } catch (const core::DatabaseError& e) {
      EXPECT_EQ(e.code(), SQLITE_MISUSE);
      EXPECT_EQ(std::string(e.what()), "second: " + db_path().string() + ": a transaction is open already");
    }
    store.create_pattern(candidate());
    // Closing the store rolls it back; the transaction then has nothing to end.
    store.close();
    EXPECT_THROW(txn.commit(), core::DatabaseError);
  }
  EXPECT_EQ(count("patterns"), 0);
}

// Stores of their own on one new file, opened and writing at once, as runs
// outside the driver's lock would: each open and each create_pattern of the
// same candidate succeeds, and the candidate is stored once.
TEST_F(TransactionTest, StoresOnOneFileCreateThePatternOnce) {
  constexpr int kStores = 8;
  std::atomic<int> waiting{kStores};
  std::vector<std::string> ids(kStores), errors(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      try {
        SQLiteOrmatel store(db_path());
        ids[i] = store.create_pattern(candidate());
        store.close();
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kStores; ++i) {
    EXPECT_EQ(errors[i], "") << "store " << i;
    EXPECT_EQ(ids[i], "6cee53b66f2d091f") << "store " << i;
  }
  EXPECT_EQ(count("patterns"), 1);
  EXPECT_EQ(count("pattern_history"), 1);
  EXPECT_EQ(count("pattern_signals"), 2);
}

}  // namespace
}  // namespace ormatel
