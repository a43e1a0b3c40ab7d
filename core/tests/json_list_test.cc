// A list parsed in pieces gives the elements and the errors of the whole parse.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/file_writer.h"
#include "core/json.h"
#include "core/json_list.h"
#include "tavren_test/temp_dir.h"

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
    // Escaped quotes, and a text that ends in an escaped backslash.
    const std::string a = std::to_string(k) + (k % 2 ? R"( \"]\", [)" : R"( ]\\)");
    text += (k ? ",\n" : "") + std::string(R"(  {"a": ")") + a + R"(", "b": [1, {"c": 2}]})";
    expected.push_back(std::to_string(k) + R"(={"a": ")" + a + R"("})");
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

// The same through a file read in blocks of a few bytes: every element split
// across blocks, strings and escapes cut anywhere, on several workers and on
// the caller's thread alone.
TEST(JsonListTest, AFileReadInBlocksGivesWhatTheTextGives) {
  const tavren_test::TempDir temp;
  const std::filesystem::path file = temp / "list.json";
  using namespace std::string_literals;
  const std::string texts[] = {
      R"(  [ {"a": "x \"]\", [\\", "b": [1, {"c": 2}]} ,{"a": 2}, 3, [4, {"a": 5}],"six" ] )"s,
      R"({"a": 1})"s,
      "[]"s,
      R"([{"a": 1}, {"a": 2, "b": [1, }])"s,
      R"([{"a": 1}] x)"s,
      R"([{"a": 1}, ])"s,
      "[{\"a\": 1},\0 {\"a\": 2}]"s,
      R"([{"a": 1}, {"a": "no end)"s,
  };
  for (const std::string& text : texts) {
    write_file_atomic(file, text);
    std::vector<std::string> whole;
    std::string whole_error;
    json whole_rest;
    try {
      std::size_t k = 0;
      whole_rest = parse_json_elements(text, file.string(), &kKeepA,
                                       [&](json&& e) { whole.push_back(std::to_string(k++) + "=" + to_store(e)); });
    } catch (const ParseError& e) {
      whole_error = e.what();
    }
    for (const auto& [workers, block] : std::vector<std::pair<unsigned, std::size_t>>{
             {4, 1}, {4, 3}, {4, 7}, {4, 1000}, {1, 1}}) {
      std::vector<Piece> pieces;
      std::vector<std::string> seen;
      std::string error;
      json rest;
      try {
        rest = read_list_in_pieces(
            file, &kKeepA, workers, pieces,
            [](Piece& p, std::size_t k, json&& e) { p.seen.push_back(std::to_string(k) + "=" + to_store(e)); }, block,
            1);
        for (const Piece& p : pieces) seen.insert(seen.end(), p.seen.begin(), p.seen.end());
        // The list that is plainly one is read in pieces, one per element.
        if (&text == &texts[0]) {
          EXPECT_EQ(pieces.size(), 5u) << "in blocks of " << block << " on " << workers;
        }
      } catch (const ParseError& e) {
        error = e.what();
      }
      EXPECT_EQ(error, whole_error) << text << " in blocks of " << block << " on " << workers;
      if (whole_error.empty()) {
        EXPECT_EQ(seen, whole) << text << " in blocks of " << block << " on " << workers;
        EXPECT_EQ(rest, whole_rest) << text;
      }
    }
  }
  EXPECT_THROW(read_list_in_pieces(temp / "missing.json", &kKeepA, 4,
                                   *std::make_unique<std::vector<Piece>>(), [](Piece&, std::size_t, json&&) {}),
               std::system_error);
}


// A visitor that reads an element by its text is offered each element's text
// in its piece, and the elements it leaves reach it parsed, in order; when
// anything is odd the whole parse hands every element over parsed.
TEST(JsonListTest, AVisitorThatReadsTextTakesWhatItCan) {
  struct Seen {
    std::vector<std::string> seen;
  };
  struct Visit {
    bool operator()(Seen& p, std::size_t k, ElementText e) const {
      if (e.text.find("\"text\"") == std::string_view::npos) return false;
      p.seen.push_back(std::to_string(k) + " as text " + std::string(e.text));
      return true;
    }
    void operator()(Seen& p, std::size_t k, json&& e) const {
      p.seen.push_back(std::to_string(k) + " parsed " + to_store(e));
    }
  };
  static_assert(detail::kReadsText<Visit, Seen>);
  const auto all = [](const std::vector<Seen>& pieces) {
    std::vector<std::string> out;
    for (const Seen& p : pieces) out.insert(out.end(), p.seen.begin(), p.seen.end());
    return out;
  };
  std::vector<Seen> pieces;
  const std::string text = R"([{"a": 1, "z": 2}, {"text": 1}, {"a": 3}])";
  EXPECT_TRUE(parse_list_in_pieces(text, "f.json", &kKeepA, 4, pieces, Visit{}, 1).empty());
  EXPECT_EQ(all(pieces), (std::vector<std::string>{R"(0 parsed {"a": 1})", R"(1 as text {"text": 1})",
                                                   R"(2 parsed {"a": 3})"}));
  // An element the parse refuses leaves the text to the whole parse, which
  // refuses it as well.
  EXPECT_THROW(parse_list_in_pieces(R"([{"text": 1}, {"a": tru}])", "f.json", &kKeepA, 4, pieces, Visit{}, 1),
               ParseError);
}

}  // namespace
}  // namespace core
