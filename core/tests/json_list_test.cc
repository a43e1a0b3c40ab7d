// A list parsed in pieces gives the elements and the errors of the whole parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/json_list.h"

namespace core {
namespace {

const JsonFilter kKeepA{{{"a", nullptr}}};

struct Piece {
  std::vector<std::string> seen;  // "k=element"
};

// The elements as the pieces saw them, in piece order, and how many pieces.
std::vector<std::string> in_pieces(std::string_view text, unsigned workers, std::size_t piece_bytes,
                                   std::size_t* count = nullptr, json* rest = nullptr) {
  std::vector<Piece> pieces;
  json value = parse_list_in_pieces(
      text, "f.json", &kKeepA, workers, pieces,
      [](Piece& p, std::size_t k, json&& e) { p.seen.push_back(std::to_string(k) + "=" + to_store(e)); },
      piece_bytes);
  if (rest != nullptr) *rest = std::move(value);
  if (count != nullptr) *count = pieces.size();
  std::vector<std::string> all;
  for (const Piece& p : pieces) all.insert(all.end(), p.seen.begin(), p.seen.end());
  return all;
}

TEST(JsonListTest, PiecesSeeTheElementsOfTheWholeParse) {
  std::string text = "[\n";
  std::vector<std::string> expected;
  for (int k = 0; k < 40; ++k) {
    text += (k ? ",\n" : "") + std::string(R"(  {"a": ")") + std::to_string(k) + R"( \"]\", [", "b": [1, {"c": 2}]})";
    expected.push_back(std::to_string(k) + R"(={"a": ")" + std::to_string(k) + R"( \"]\", ["})");
  }
  text += "\n]";
  const struct {
    unsigned workers;
    std::size_t piece_bytes;
    std::size_t pieces;
  } cases[] = {{4, 1, 40}, {4, 1 << 20, 1}, {1, 1, 1}};
  for (const auto& c : cases) {
    std::size_t count = 0;
    json rest;
    EXPECT_EQ(in_pieces(text, c.workers, c.piece_bytes, &count, &rest), expected) << c.workers << " " << c.piece_bytes;
    EXPECT_EQ(count, c.pieces);
    EXPECT_EQ(to_store(rest), "[]");
  }
}

TEST(JsonListTest, AnythingOddIsLeftToTheWholeParse) {
  const struct {
    const char* text;
    std::vector<std::string> seen;
    const char* rest;
  } cases[] = {
      {R"({"a": 1})", {}, R"({"a": 1})"},
      {"[]", {}, "[]"},
      {R"([1, [2, 3], "x"])", {"0=1", "1=[2, 3]", "2=\"x\""}, "[]"},
  };
  for (const auto& c : cases) {
    json rest;
    EXPECT_EQ(in_pieces(c.text, 4, 1, nullptr, &rest), c.seen) << c.text;
    EXPECT_EQ(to_store(rest), c.rest) << c.text;
  }
  // A bad element, an unknown literal, trailing text, a NUL: the error of
  // the whole text, with its offset in the file.
  using namespace std::string_literals;
  for (const std::string& text : {R"([{"a": 1}, {"a": 2, "b": [1, }])"s, R"([{"a": 1}, nope])"s, R"([{"a": 1}] x)"s,
                                   "[{\"a\": 1},\0 {\"a\": 2}]"s, "[{\"a\": 1}, {\"a\": 2}]\n\0"s}) {
    std::string whole;
    try {
      parse_json_elements(text, "f.json", &kKeepA, [](json&&) {});
    } catch (const ParseError& e) {
      whole = e.what();
    }
    ASSERT_FALSE(whole.empty()) << text;
    try {
      in_pieces(text, 4, 1);
      ADD_FAILURE() << "no error for " << text;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.what(), whole);
    }
  }
}

}  // namespace
}  // namespace core
