#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/errors.h"
#include "core/json.h"

namespace core {
namespace {

TEST(NumberText, Table) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1000000000000000.0, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.23333333333333334, "0.23333333333333334"},
      {1.2345e-4, "0.00012345"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.v), c.text) << c.text;
}

TEST(Writers, EscapingTable) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"caf\xc3\xa9", "\"caf\\u00e9\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"\x7f", "\"\\u007f\""},
      {"a/b", "\"a/b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\xe2\x80\x94", "\"\\u2014\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_canonical(json(c.in)), c.out);
    EXPECT_EQ(to_indented(json(c.in)), c.out);
    EXPECT_EQ(to_store(json(c.in)), c.out);
  }
}

TEST(Writers, ThreeForms) {
  json v = parse_json(R"({"b": [1, 2.0, {"z": null, "a": true}], "a": {}, "c": []})");
  EXPECT_EQ(to_indented(v),
            "{\n  \"b\": [\n    1,\n    2.0,\n    {\n      \"z\": null,\n      \"a\": true\n    }\n  ],\n"
            "  \"a\": {},\n  \"c\": []\n}");
  EXPECT_EQ(to_canonical(v), R"({"a":{},"b":[1,2.0,{"a":true,"z":null}],"c":[]})");
  EXPECT_EQ(to_store(v), R"({"b": [1, 2.0, {"z": null, "a": true}], "a": {}, "c": []})");
  EXPECT_EQ(to_indented(json::array()), "[]");
}

TEST(Writers, CanonicalKeysByCodePoint) {
  // "Z" < "a" < "\u00e9" < "\U0001F600" by code point, at every depth.
  json v = parse_json("{\"\xf0\x9f\x98\x80\": 1, \"\xc3\xa9\": 2, \"a\": {\"y\": 1, \"x\": 2}, \"Z\": 3}");
  EXPECT_EQ(to_canonical(v), R"({"Z":3,"a":{"x":2,"y":1},"\u00e9":2,"\ud83d\ude00":1})");
}

TEST(Reader, NumberKinds) {
  json v = parse_json(R"([14, 14.0, 1e2, -0.0, NaN, Infinity, -Infinity, 18446744073709551615, -9223372036854775808])");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(std::signbit(v[3].get<double>()));
  EXPECT_TRUE(std::isnan(v[4].get<double>()));
  EXPECT_EQ(v[5].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[6].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(v[7].is_number_unsigned());
  EXPECT_EQ(v[8].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(to_indented(json(14)), "14");
  EXPECT_EQ(to_indented(v[1]), "14.0");
  EXPECT_EQ(parse_json("0.1").get<double>(), 0.1);
  EXPECT_EQ(parse_json("2.2250738585072014e-308").get<double>(), 2.2250738585072014e-308);
  EXPECT_EQ(parse_json("1e-400").get<double>(), 0.0);
  // A number beyond the double range is refused rather than turned into an infinity.
  EXPECT_THROW(parse_json("1e400"), ParseError);
}

TEST(Reader, RepeatedKeyKeepsFirstPlaceLastValue) {
  json v = parse_json(R"({"a": 1, "b": 2, "a": {"x": 3}})");
  EXPECT_EQ(to_store(v), R"({"a": {"x": 3}, "b": 2})");
}

TEST(Reader, RefusedInputs) {
  std::string deep(513, '[');
  deep += std::string(513, ']');
  std::string ok_deep(512, '[');
  ok_deep += std::string(512, ']');
  EXPECT_NO_THROW(parse_json(ok_deep));
  const std::string bad[] = {
      "\xef\xbb\xbf{}",               // byte-order mark
      deep,                           // too deep
      "18446744073709551616",         // beyond 64 bits
      "-9223372036854775809",         // beyond 64 bits
      "\"a\tb\"",                     // raw control character
      "\"\xc3\x28\"",                 // invalid UTF-8
      "\"\\ud800\"",                  // lone high surrogate
      "{} x",                         // trailing content
      std::string("{}\0 ", 3),        // NUL byte
      "Inf",                          // not a JSON literal
      "-NaN",
      "",
      "{\"a\" 1}",
  };
  for (const auto& text : bad) EXPECT_THROW(parse_json(text, "f.json"), ParseError) << text;
}

TEST(Reader, ErrorNamesFileAndOffset) {
  try {
    parse_json("{\"a\": tru}", "events/x.json");
    FAIL();
  } catch (const ParseError& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("events/x.json"), std::string::npos) << m;
    EXPECT_NE(m.find("offset"), std::string::npos) << m;
  }
}

TEST(Reader, LoneLowSurrogateRoundTripsUnchanged) {
  json v = parse_json(R"("a\udc00b")");
  EXPECT_EQ(to_canonical(v), R"("a\udc00b")");
}

TEST(Reader, FilterKeepsListedKeysAndStillChecksTheRest) {
  JsonFilter payload{{{"files", nullptr}, {"timing", nullptr}}};
  JsonFilter top{{{"event_id", nullptr}, {"payload", &payload}}};
  json v = parse_json(
      R"({"event_id": "e1", "attestation": {"x": [1, {"y": 2}]}, "payload": {"cases": [{"n": 1}],
          "files": ["a", {"keep": [1]}], "timing": {"d": 1.5}, "other": 3}, "z": [[[]]]})",
      "f.json", &top);
  EXPECT_EQ(to_store(v), R"({"event_id": "e1", "payload": {"files": ["a", {"keep": [1]}], "timing": {"d": 1.5}}})");
  // A payload that is not a map is kept as it is.
  EXPECT_EQ(to_store(parse_json(R"({"payload": [1, {"a": 2}]})", "f.json", &top)), R"({"payload": [1, {"a": 2}]})");
  // Invalid input fails exactly as without the filter, also inside skipped values.
  std::string deep = "{\"skipped\": " + std::string(512, '[') + std::string(512, ']') + "}";
  EXPECT_THROW(parse_json(deep, "f.json", &top), ParseError);
  const std::string bad[] = {
      R"({"skipped": 18446744073709551616})",
      "{\"skipped\": \"\xc3\x28\"}",
      R"({"skipped": [1, Inf]})",
      R"({"skipped": {"a": 1}, "event_id": })",
  };
  for (const auto& text : bad) EXPECT_THROW(parse_json(text, "f.json", &top), ParseError) << text;
  EXPECT_TRUE(parse_json("[1, 2]", "f.json", &top).is_array());
}

TEST(Reader, ElementFilterAppliesToEveryElementOfAList) {
  JsonFilter details{{{"metric", nullptr}}};
  JsonFilter element{{{"id", nullptr}, {"details", &details}}};
  JsonFilter list{{}, &element};
  json v = parse_json(R"([{"id": 1, "x": 2, "details": {"metric": "m", "y": [3]}}, 4, [{"x": 1}], {"x": 5}])",
                      "f.json", &list);
  // Elements that are not maps are kept whole; a nested list has no element filter.
  EXPECT_EQ(to_store(v), R"([{"id": 1, "details": {"metric": "m"}}, 4, [{"x": 1}], {}])");
  // Under a map key, a list takes the key's filter as its element filter.
  JsonFilter top{{{"items", &list}}};
  EXPECT_EQ(to_store(parse_json(R"({"items": [{"id": 1, "x": 2}, [{"x": 1}]], "z": 1})", "f.json", &top)),
            R"({"items": [{"id": 1}, [{"x": 1}]]})");
}

}  // namespace
}  // namespace core
