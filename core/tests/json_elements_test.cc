/*
 * Tests parse_json_elements. Each element of a top-level list goes to a callback after a filter
 * that keeps only key "a", and the returned value is then an empty list. A map or scalar at the
 * top comes back whole, and errors match those of a whole parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace core {
namespace {

// Only key "a" of a map element is kept, so {"b": {"a": 1}} becomes {}.
const JsonFilter kKeepA{{{"a", nullptr}}};

std::vector<std::string> elements_of(std::string_view text, json* rest = nullptr) {
  std::vector<std::string> seen;
  // Each element is stored in written form as it arrives, in list order.
  json value = parse_json_elements(text, "f.json", &kKeepA, [&](json&& e) { seen.push_back(to_store(e)); });
  if (rest != nullptr) *rest = std::move(value);
  return seen;
}

TEST(JsonElementsTest, HandsOverEachElementFilteredAndKeepsOtherValuesWhole) {
  json rest;
  EXPECT_EQ(elements_of(R"([{"a": 1, "b": [2]}, 3, [{"b": 1}], {"b": {"a": 1}}, "x"])", &rest),
            (std::vector<std::string>{R"({"a": 1})", "3", R"([{"b": 1}])", "{}", R"("x")"}));
  EXPECT_EQ(to_store(rest), "[]");
  // Only a list is taken apart: a map or a scalar comes back as it stands.
  EXPECT_TRUE(elements_of(R"({"a": 1, "b": 2})", &rest).empty());
  EXPECT_EQ(to_store(rest), R"({"a": 1, "b": 2})");
  EXPECT_TRUE(elements_of(R"("")", &rest).empty());
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(elements_of("[]", &rest).empty());
  EXPECT_EQ(to_store(rest), "[]");
}

TEST(JsonElementsTest, ErrorsAreThoseOfTheWholeParse) {
  std::vector<std::string> seen;
  try {
    elements_of(R"([{"a": 1}, {"a": 2, "b": [1, }])");
    FAIL() << "no error";
  } catch (const ParseError& e) {
    // The message names the file passed to the parse.
    EXPECT_NE(std::string(e.what()).find("f.json"), std::string::npos) << e.what();
  }
  EXPECT_THROW(elements_of(R"([{"a": 1}] x)"), ParseError);
}

}  // namespace
}  // namespace core
