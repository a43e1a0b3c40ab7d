#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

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

// Texts at the edges of UTF-8: each is written as its escapes in every form,
// a key as a value, or refused with a type error that says where the text
// stops being UTF-8. A lone surrogate in the reader's three-byte form is
// written as the escape it was read from.
TEST(Writers, OnlyUtf8IsWritten) {
  struct Case {
    std::string text;
    const char* escaped;  // the quoted text; null: refused
    std::size_t offset;   // where, when refused
  };
  const Case cases[] = {
      {"\xc2\x80", R"("\u0080")", 0},
      {"\xed\x9f\xbf\xee\x80\x80", R"("\ud7ff\ue000")", 0},  // around the surrogates
      {"\xef\xbf\xbf", R"("\uffff")", 0},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")", 0},  // U+10FFFF
      {"a\xed\xa0\x80" "b", R"("a\ud800b")", 0},      // lone surrogates as the reader keeps them
      {"\xed\xbf\xbf", R"("\udfff")", 0},
      {"\xed\xa0\xbd\xed\xb8\x80", R"("\ud83d\ude00")", 0},
      {"a\xc0\x80", nullptr, 1},                // overlong NUL
      {"\xe0\x80\xaf", nullptr, 0},             // overlong solidus
      {"ab\xf0\x82\x82\xac", nullptr, 2},       // overlong euro sign
      {"\xf4\x90\x80\x80", nullptr, 0},         // U+110000
      {"\xf7\xbf\xbf\xbf", nullptr, 0},
      {"x\xed\xa0", nullptr, 1},                 // a surrogate cut short
      {"caf\xc3", nullptr, 3},                    // a character cut short
      {"\x80", nullptr, 0},                       // a stray continuation byte
      {"ok\xff", nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json values[] = {json(c.text), json::array({c.text}), json::object({{c.text, 1}})};
    for (const json& v : values) {
      for (const auto& write : {to_canonical, to_indented, to_store}) {
        try {
          const std::string written = write(v);
          ASSERT_NE(c.escaped, nullptr) << "written: " << written;
          EXPECT_NE(written.find(c.escaped), std::string::npos) << written;
        } catch (const TypeError& e) {
          ASSERT_EQ(c.escaped, nullptr) << e.what();
          EXPECT_EQ(std::string(e.what()), "text is not valid UTF-8 at offset " + std::to_string(c.offset));
        }
      }
    }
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
  json v = parse_json(R"([14, 14.0, 1e2, -0.0, NaN, Infinity, -Infinity, 9223372036854775807, -9223372036854775808])");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(std::signbit(v[3].get<double>()));
  EXPECT_TRUE(std::isnan(v[4].get<double>()));
  EXPECT_EQ(v[5].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[6].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[7].get<std::int64_t>(), INT64_MAX);
  EXPECT_EQ(v[8].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(to_indented(json(14)), "14");
  EXPECT_EQ(to_indented(v[1]), "14.0");
  EXPECT_EQ(parse_json("0.1").get<double>(), 0.1);
  EXPECT_EQ(parse_json("2.2250738585072014e-308").get<double>(), 2.2250738585072014e-308);
  EXPECT_EQ(parse_json("1e-400").get<double>(), 0.0);
}

TEST(Reader, RepeatedKeyKeepsFirstPlaceLastValue) {
  json v = parse_json(R"({"a": 1, "b": 2, "a": {"x": 3}})");
  EXPECT_EQ(to_store(v), R"({"a": {"x": 3}, "b": 2})");
}

TEST(Reader, RefusedInputs) {
  const std::string bad[] = {
      "\xef\xbb\xbf{}",               // byte-order mark
      "\"a\tb\"",                     // raw control character
      "\"\xc3\x28\"",                 // invalid UTF-8
      "\"\xed\xa0\x80\"",             // a surrogate in raw UTF-8 (only its escape is read)
      "\"\\ud80\"",                   // short escape
      "{} x",                         // trailing content
      std::string("{}\0 ", 3),        // NUL byte
      "Inf",                          // not a JSON literal
      "-NaN",
      "",
      "{\"a\" 1}",
  };
  for (const auto& text : bad) EXPECT_THROW(parse_json(text, "f.json"), ParseError) << text;
}

// What real event files hold at the edges of what JSON can say: each text
// reads to the value that writes back as `written`, or fails with a parse
// error that names the file and says `refused`.
TEST(Reader, EdgesOfTheFormat) {
  struct Case {
    std::string text;
    std::string written;  // canonical form of the value read
    std::string refused;  // part of the message when the text is refused
  };
  const std::string digits400(400, '7');
  const Case cases[] = {
      // Lone surrogate escapes (truncated UTF-16) come back as the same escape.
      {R"("\ud800")", R"("\ud800")", ""},
      {R"("\uDBFF")", R"("\udbff")", ""},
      {R"("\udc00")", R"("\udc00")", ""},
      {R"("a\ud800b\udc00c")", R"("a\ud800b\udc00c")", ""},
      {R"("\ud800\ud800")", R"("\ud800\ud800")", ""},
      {R"("\udc00\ud800")", R"("\udc00\ud800")", ""},
      {R"("\ud800\u0041\n")", R"("\ud800A\n")", ""},
      {R"("\ud83d\ude00 \ud83d")", R"("\ud83d\ude00 \ud83d")", ""},
      {R"("\\ud800")", R"("\\ud800")", ""},  // an escaped backslash, then plain text
      {R"("\\\ud800\"\udc01")", R"("\\\ud800\"\udc01")", ""},
      {R"({"\ud800k": ["\udc00", "x\ud801", "\ud800\udc01\udbff"]})",
       R"({"\ud800k":["\udc00","x\ud801","\ud800\udc01\udbff"]})", ""},
      // Beyond the double range: an infinity, as the literals are; below it zero.
      {"1e400", "Infinity", ""},
      {"-1e400", "-Infinity", ""},
      {"[1e309, 1.8e308, -2E+999, 1.5e308]", "[Infinity,Infinity,-Infinity,1.5e+308]", ""},
      {"[0e400, 0.0e999, 1e-400]", "[0.0,0.0,0.0]", ""},
      {R"([1e400, "\ud800", 2e400])", R"([Infinity,"\ud800",Infinity])", ""},
      {digits400 + ".5", "Infinity", ""},
      {"1" + std::string(400, '0') + "e-300", "1e+100", ""},
      {"[1e308, 1.7976931348623157e308]", "[1e+308,1.7976931348623157e+308]", ""},
      // Integers: exactly the signed 64-bit range.
      {"9223372036854775807", "9223372036854775807", ""},
      {"-9223372036854775808", "-9223372036854775808", ""},
      {"9223372036854775808", "", "integer 9223372036854775808 is outside the signed 64-bit range"},
      {"18446744073709551615", "", "integer 18446744073709551615 is outside the signed 64-bit range"},
      {"18446744073709551616", "", "outside the signed 64-bit range"},
      {"-9223372036854775809", "", "integer -9223372036854775809 is outside the signed 64-bit range"},
      {"[1e400, " + digits400 + "]", "", "outside the signed 64-bit range"},
      {digits400, "", "is outside the signed 64-bit range"},
      // Nesting: 1,000 levels are read, one more is refused.
      {std::string(1000, '[') + std::string(1000, ']'), std::string(1000, '[') + std::string(1000, ']'), ""},
      {std::string(1001, '[') + std::string(1001, ']'), "", "nesting deeper than 1000 levels"},
      {std::string(200000, '['), "", "nesting deeper than 1000 levels"},
      // Raw control characters and a byte-order mark: said as such, not as a
      // bad escape, a missing name or an invalid value.
      {"\"a\x01" "b\"", "", "offset 2: raw control character U+0001 in a text"},
      {"\"a\tb\"", "", "offset 2: raw control character U+0009 in a text"},
      {"{\"k\n\": 1}", "", "offset 3: raw control character U+000A in a text"},
      {"{\"a\": 1,\x1f \"b\": 2}", "", "offset 8: raw control character U+001F"},
      {"[1,\t2,\r\n3]", "[1,2,3]", ""},  // blanks between values
      {"\xef\xbb\xbf{}", "", "offset 0: a byte-order mark (JSON text is UTF-8 without one)"},
      {"\"a\\qb\"", "", "offset 2: Invalid escape character in string."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    try {
      json v = parse_json(c.text, "events/e.json");
      EXPECT_TRUE(c.refused.empty()) << "read";
      EXPECT_EQ(to_canonical(v), c.written);
      // What the writers give back reads to the same value.
      EXPECT_EQ(to_canonical(parse_json(to_indented(v))), c.written);
    } catch (const ParseError& e) {
      std::string m = e.what();
      EXPECT_FALSE(c.refused.empty()) << m;
      EXPECT_EQ(m.rfind("events/e.json: invalid JSON at offset ", 0), 0u) << m;
      EXPECT_NE(m.find(c.refused), std::string::npos) << m;
    }
  }
}

// Elements handed over before a point that had to be mended are not handed
// over again when the rest is read once more.
TEST(Reader, ElementsBeforeAMendedPointAreHandedOnce) {
  std::vector<std::string> seen;
  json rest = parse_json_elements(R"([{"a": 1}, "x", {"b": 1e400, "c": "\ud800"}, 2e999, "\udbff", [3]])", "f.json",
                                  nullptr, [&](json&& element) { seen.push_back(to_canonical(element)); });
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", R"("x")", R"({"b":Infinity,"c":"\ud800"})", "Infinity",
                                            R"("\udbff")", "[3]"}));
  EXPECT_EQ(rest, json::array());
}

// Maps nested 1,000 deep, read where the stack is smaller than the main one.
TEST(Reader, DeepNestingOnAWorkerThread) {
  std::string doc;
  for (int i = 0; i < 999; ++i) doc += "{\"a\": ";
  doc += "[1]" + std::string(999, '}');
  std::string deeper = "[" + doc + "]" + "]";
  json v;
  std::string error;
  std::thread([&] {
    v = parse_json(doc);
    try {
      parse_json("[" + deeper);
    } catch (const ParseError& e) {
      error = e.what();
    }
  }).join();
  const json* at = &v;
  for (int i = 0; i < 999; ++i) at = &(*at)["a"];
  EXPECT_EQ(*at, json::array({1}));
  EXPECT_NE(error.find("nesting deeper than 1000 levels"), std::string::npos) << error;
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
  std::string deep = "{\"skipped\": " + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_THROW(parse_json(deep, "f.json", &top), ParseError);
  const std::string bad[] = {
      R"({"skipped": 18446744073709551616})",
      "{\"skipped\": \"\xc3\x28\"}",
      R"({"skipped": [1, Inf]})",
      R"({"skipped": {"a": 1}, "event_id": })",
  };
  for (const auto& text : bad) EXPECT_THROW(parse_json(text, "f.json", &top), ParseError) << text;
  EXPECT_TRUE(parse_json("[1, 2]", "f.json", &top).is_array());
  // What is mended in unread parts does not disturb the parts that are kept.
  EXPECT_EQ(to_store(parse_json(R"({"skipped": ["\ud800", 1e400, {"\udbff": 1}], "event_id": "a\ud800",
                                    "payload": {"x": "\udc00\ud801", "files": ["\udc00\ud800", 2e400]}})",
                                "f.json", &top)),
            R"({"event_id": "a\ud800", "payload": {"files": ["\udc00\ud800", Infinity]}})");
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

// A joined filter keeps of a document exactly what one of its parts keeps:
// the keys of all of them, nested maps joined key by key, a value that one
// part keeps whole kept whole, list elements joined as maps are.
TEST(Reader, JoinedFilterKeepsWhatAnyPartKeeps) {
  const std::string doc = R"({"id": 1, "kind": "git", "when": "t", "x": 0,
      "payload": {"sha": "s", "message": "m", "size": 3,
                  "trigger": {"sha": "t", "message": "tm", "by": "u"},
                  "timing": {"start": 1, "end": 2, "queue": 3},
                  "cases": [{"name": "a", "status": "ok", "time": 1}, 7]}})";
  auto kept = [&](const JsonFilter* filter) { return to_store(parse_json(doc, "f.json", filter)); };

  const JsonFilter trigger_sha{{{"sha", nullptr}}};
  const JsonFilter commit_payload{{{"sha", nullptr}, {"trigger", &trigger_sha}}};
  const JsonFilter commit{{{"kind", nullptr}, {"payload", &commit_payload}}};
  const JsonFilter timing{{{"start", nullptr}, {"end", nullptr}}};
  const JsonFilter time_payload{{{"timing", &timing}}};
  const JsonFilter time{{{"kind", nullptr}, {"when", nullptr}, {"payload", &time_payload}}};
  const JsonFilter trigger_message{{{"message", nullptr}}};
  const JsonFilter case_name{{{"name", nullptr}}};
  const JsonFilter cases{{}, &case_name};
  const JsonFilter own_payload{{{"message", nullptr}, {"trigger", &trigger_message}, {"cases", &cases}}};
  const JsonFilter own{{{"id", nullptr}, {"payload", &own_payload}}};

  const JoinedFilter all{&own, &time, &commit};
  EXPECT_EQ(kept(all.get()),
            R"({"id": 1, "kind": "git", "when": "t", "payload": {"sha": "s", "message": "m", )"
            R"("trigger": {"sha": "t", "message": "tm"}, "timing": {"start": 1, "end": 2}, )"
            R"("cases": [{"name": "a"}, 7]}})");
  // One part alone is that part.
  const JoinedFilter one{&time};
  EXPECT_EQ(one.get(), &time);

  // A part that keeps a value whole wins over one that keeps some of it.
  const JsonFilter whole_trigger_payload{{{"trigger", nullptr}}};
  const JsonFilter whole_trigger{{{"payload", &whole_trigger_payload}}};
  const JoinedFilter wider{&commit, &whole_trigger};
  EXPECT_EQ(kept(wider.get()),
            R"({"kind": "git", "payload": {"sha": "s", "trigger": {"sha": "t", "message": "tm", "by": "u"}}})");

  // Elements: joined when every part filters them, whole when one does not.
  const JsonFilter case_status{{{"status", nullptr}}};
  const JsonFilter list_of_names{{}, &case_name};
  const JsonFilter list_of_statuses{{}, &case_status};
  const JoinedFilter both_lists{&list_of_names, &list_of_statuses};
  const JsonFilter keep_all_elements{{}};
  const JoinedFilter whole_elements{&list_of_names, &keep_all_elements};
  const std::string list = R"([{"name": "a", "status": "ok", "time": 1}])";
  EXPECT_EQ(to_store(parse_json(list, "f.json", both_lists.get())), R"([{"name": "a", "status": "ok"}])");
  EXPECT_EQ(to_store(parse_json(list, "f.json", whole_elements.get())), R"([{"name": "a", "status": "ok", "time": 1}])");
}


// A kept key whose filter leaves some kinds unbuilt is absent exactly when
// its value is of one of them, at any depth; the elements of a list are
// built whatever their kind; an invalid value is refused all the same; and a
// joined filter leaves a value unbuilt only where every part does.
TEST(Reader, UnbuiltKindsAreReadButNotBuilt) {
  JsonFilter texts{{}, nullptr, kTextKind};
  JsonFilter maps{{}, nullptr, kMapKind | kListKind};
  JsonFilter numbers{{}, nullptr, kIntegerKind | kFloatKind};
  JsonFilter inner{{{"n", &numbers}, {"t", &texts}}};
  JsonFilter top{{{"t", &texts}, {"m", &maps}, {"inner", &inner}, {"list", &texts}}};
  const struct {
    const char* doc;
    const char* kept;
  } cases[] = {
      {R"({"t": "x", "m": {"a": [1]}, "inner": {"n": 1.5, "t": "y"}})", R"({"inner": {}})"},
      {R"({"t": 5, "m": "no", "inner": {"n": "1", "t": null}})", R"({"t": 5, "m": "no", "inner": {"n": "1", "t": null}})"},
      {R"({"m": [1, 2], "inner": {"n": -3, "x": 1}, "t": ""})", R"({"inner": {}})"},
      {R"({"list": ["a", 5, {"k": "v"}]})", R"({"list": ["a", 5, {"k": "v"}]})"},
      {R"({"t": NaN, "inner": {"n": NaN}})", R"({"t": NaN, "inner": {}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_store(parse_json(c.doc, "f.json", &top)), c.kept) << c.doc;
  for (const char* bad : {R"({"t": "\ud800x", "inner": {"n": 18446744073709551616}})", R"({"m": {"a": Inf}})"}) {
    EXPECT_THROW(parse_json(bad, "f.json", &top), ParseError) << bad;
  }

  const JsonFilter whole_t{{{"t", nullptr}}};
  const JsonFilter map_t{{{"t", &maps}}};
  const JoinedFilter built{&top, &whole_t};
  const JoinedFilter neither{&top, &map_t};
  EXPECT_EQ(to_store(parse_json(R"({"t": "x"})", "f.json", built.get())), R"({"t": "x"})");
  EXPECT_EQ(to_store(parse_json(R"({"t": "x", "u": {}})", "f.json", neither.get())), R"({"t": "x"})");
}

}  // namespace
}  // namespace core
