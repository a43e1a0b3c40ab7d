#include "core/indented_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/errors.h"
#include "core/json.h"

namespace core {
namespace {

// The writer keeps a record's pieces back and hands them over in one go;
// these are the places where the order of what it keeps and what it hands
// over directly could go wrong.
TEST(IndentedWriter, ShortLongAndEscapedPiecesStayInOrder) {
  const std::string long_text(100, 'x');
  json v = json::object();
  v["a"] = 1;
  v["caf\xc3\xa9"] = "q\"b";
  v["long"] = long_text;
  v[std::string(70, 'k')] = json::array({json::object(), json::array(), nullptr});
  v["last"] = false;
  EXPECT_EQ(to_indented(v), "{\n"
                            "  \"a\": 1,\n"
                            "  \"caf\\u00e9\": \"q\\\"b\",\n"
                            "  \"long\": \"" + long_text + "\",\n"
                            "  \"" + std::string(70, 'k') + "\": [\n"
                            "    {},\n"
                            "    [],\n"
                            "    null\n"
                            "  ],\n"
                            "  \"last\": false\n"
                            "}");
}

TEST(IndentedWriter, ScalarsAtTheTopAreWrittenWhole) {
  struct Case {
    json value;
    const char* text;
  } cases[] = {
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json(-0.0), "-0.0"},
      {json(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {json(-1.7976931348623157e308), "-1.7976931348623157e+308"},
      {json(true), "true"},
      {json(nullptr), "null"},
      {json("\xf0\x9f\x98\x80"), "\"\\ud83d\\ude00\""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_indented(c.value), c.text) << c.text;
}

// Deeper than the writer's table of blanks, and longer than what it keeps
// back at once.
TEST(IndentedWriter, DeepAndLongValues) {
  constexpr int kDepth = 40;
  json deep = 7;
  for (int level = 0; level < kDepth; ++level) deep = json::array({json::object({{"k", deep}})});
  std::string expected;
  for (int level = 0; level < kDepth; ++level) {
    expected += "[\n" + std::string(4 * level + 2, ' ') + "{\n" + std::string(4 * level + 4, ' ') + "\"k\": ";
  }
  expected += "7";
  for (int level = kDepth - 1; level >= 0; --level) {
    expected += "\n" + std::string(4 * level + 2, ' ') + "}\n" + std::string(4 * level, ' ') + "]";
  }
  EXPECT_EQ(to_indented(deep), expected);

  json list = json::array();
  std::string listed = "[";
  for (int k = 0; k < 2000; ++k) {
    list.push_back(k);
    listed += (k == 0 ? "\n  " : ",\n  ") + std::to_string(k);
  }
  EXPECT_EQ(to_indented(list), listed + "\n]");
}

// A record written piece by piece, as the signal and explanation files are,
// gives the bytes of its tree, as an element of a top-level list too.
TEST(IndentedWriter, PiecesGiveTheBytesOfTheTree) {
  const json tree = parse_json(R"({"id": "e1", "n": {"mean": 4, "sd": 0.5}, "tags": [], "ok": true})");
  std::string text = "  ";
  IndentedWriter w(text, 1);
  w.begin_map();
  w.key("id");
  w.text("e1");
  w.key("n");
  w.begin_map();
  w.key("mean");
  w.number(Number::of_int(4));
  w.key("sd");
  w.number(0.5);
  w.end_map();
  w.key("tags");
  w.begin_list();
  w.end_list();
  w.key("ok");
  w.boolean(true);
  w.end_map();
  std::string element;
  append_indented_element(element, tree);
  EXPECT_EQ(text, element);
  EXPECT_EQ(text, "  {\n    \"id\": \"e1\",\n    \"n\": {\n      \"mean\": 4,\n      \"sd\": 0.5\n    },\n"
                  "    \"tags\": [],\n    \"ok\": true\n  }");
}

TEST(IndentedWriter, TextThatIsNotUtf8IsRefused) {
  EXPECT_THROW(to_indented(json::object({{"k", "a\xff"}})), TypeError);
  EXPECT_THROW(to_indented(json::object({{"\xc3", 1}})), TypeError);
}

}  // namespace
}  // namespace core
