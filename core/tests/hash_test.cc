#include <gtest/gtest.h>

#include "core/hash.h"

namespace core {
namespace {

TEST(Hash, Vectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // {"a":1} and {"a":1.0} are different records.
  EXPECT_EQ(content_hash(parse_json(R"({"a":1})")), sha256_hex(R"({"a":1})"));
  EXPECT_NE(content_hash(parse_json(R"({"a":1})")), content_hash(parse_json(R"({"a":1.0})")));
  // Key order does not matter; the 16-digit form is the prefix.
  json x = parse_json(R"({"b": [1, {"d": 2, "c": 3}], "a": "\u00e9"})");
  json y = parse_json(R"({"a": "\u00e9", "b": [1, {"c": 3, "d": 2}]})");
  EXPECT_EQ(content_hash(x), content_hash(y));
  EXPECT_EQ(content_hash(x), sha256_hex(R"({"a":"\u00e9","b":[1,{"c":3,"d":2}]})"));
  EXPECT_EQ(content_hash16(x), content_hash(x).substr(0, 16));
}

}  // namespace
}  // namespace core
