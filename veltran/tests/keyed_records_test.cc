/*
 * Tests KeyedRecords, a keyed map that iterates in the order each key was first stored. assign
 * overwrites a value where it already sits, insert adds only an absent key and returns whether it
 * did, find returns a pointer or null, and to_json keeps the same order. The second test checks
 * that a copy, a copy assignment and a move can each still find keys after the source is
 * destroyed.
 */
#include "veltran/keyed_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltran {
namespace {

using core::json;

// Reads keys in iteration order, so the tests can compare that order with the first-stored order.
std::vector<std::string> keys(const KeyedRecords& records) {
  std::vector<std::string> out;
  for (const auto& entry : records) out.push_back(entry.first);
  return out;
}

TEST(KeyedRecordsTest, LastAssignAndFirstInsertWinInFirstStoredOrder) {
  KeyedRecords records;
  records.assign("b", 1);
  EXPECT_TRUE(records.insert("a", 2));
  records.assign("b", 3);
  EXPECT_FALSE(records.insert("a", 4));
  records.assign("", 5);
  // "b" stays first even though it was assigned again, and the empty key is kept like any other.
  EXPECT_EQ(keys(records), (std::vector<std::string>{"b", "a", ""}));
  EXPECT_EQ(*records.find("b"), 3);
  EXPECT_EQ(*records.find("a"), 2);
  EXPECT_EQ(*records.find(""), 5);
  EXPECT_EQ(records.find("c"), nullptr);
  // The stored JSON keeps the first-stored order instead of sorting the keys.
  EXPECT_EQ(core::to_store(to_json(records)), R"({"b": 3, "a": 2, "": 5})");
}

TEST(KeyedRecordsTest, CopiesAndMovesKeepWorkingIndexes) {
  // Short keys live inside the string objects, so an index left pointing at
  // another object's keys would dangle once that object is gone.
  auto original = std::make_unique<KeyedRecords>();
  for (int i = 0; i < 100; ++i) {
    std::string key = "k";
    key += std::to_string(i);
    original->assign(std::move(key), i);
  }
  KeyedRecords copy(*original);
  KeyedRecords assigned;
  assigned = *original;
  KeyedRecords moved(std::move(*original));
  // Destroying the source frees its strings, so any index still pointing into them would be read
  // after being freed in the loop below.
  original.reset();
  for (const KeyedRecords* records : {&copy, &assigned, &moved}) {
    ASSERT_NE(records->find("k42"), nullptr);
    EXPECT_EQ(*records->find("k42"), 42);
    EXPECT_EQ(records->size(), 100u);
  }
  // The copy gets a value of another type; assigned must still hold 42, so the two objects do not
  // share values.
  copy.assign("k42", "changed");
  EXPECT_EQ(*assigned.find("k42"), 42);
}

}  // namespace
}  // namespace veltran
