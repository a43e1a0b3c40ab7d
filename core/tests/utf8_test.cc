#include "core/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace core {
namespace {

TEST(Utf8, FirstMalformedByte) {
  const std::size_t ok = std::string::npos;
  struct Case {
    std::string bytes;
    std::size_t offset;
  };
  const Case cases[] = {
      {"", ok},
      {"plain ascii text, longer than one word of eight bytes", ok},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", ok},  // 2, 3, 4 bytes, U+10FFFF
      {"\xed\x9f\xbf\xee\x80\x80", ok},                                      // around the surrogates
      {"abcdefghij\xff", 10},                                                // after a fast stretch
      {"ab\x80", 2},                                                         // lone continuation byte
      {"\xc0\x80", 0},                                                       // overlong NUL
      {"\xc1\xbf", 0},                                                       // overlong
      {"\xe0\x9f\xbf", 0},                                                   // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", 0},                                               // overlong 4-byte
      {"x\xed\xa0\x80", 1},                                                  // surrogate U+D800
      {"\xf4\x90\x80\x80", 0},                                               // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"ok \xe2\x82", 3},                                                    // cut short at the end
      {"\xe2\x28\xa1", 0},                                                   // bad later byte
      {"\xf0\x9f\x98\x28", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_error_offset(c.bytes), c.offset) << c.bytes;
}

// Bytes that are not text are told apart from text that is not JSON,
// wherever the bad bytes sit and whatever else is wrong with the document.
TEST(Utf8, ReaderTellsEncodingFromSyntax) {
  const std::string not_text[] = {
      "{\"a\": \"\xc3\x28\"}",          // inside a text
      "{\"a\": 1, \xff}",               // between values
      "{\"a\": tru} \xed\xa0\x80",      // after a syntax error
      std::string("{\"a\": \"\0\xc0\x80\"}", 10),  // beside a NUL byte
      "\"\xf4\x90\x80\x80\"",               // otherwise valid JSON: the reader refuses
      "\"\xed\xa0\x80\"",                   // a surrogate and an overlong form in texts,
      "[\"\xc0\xae\"]",                      // so a parsed document is UTF-8 throughout
  };
  for (const std::string& text : not_text) EXPECT_THROW(parse_json(text, "e.json"), EncodingError) << text;

  const std::string not_json[] = {"{\"a\": tru}", "", "\xef\xbb\xbf{}", "[1,]", "{\"caf\xc3\xa9\": }"};
  for (const std::string& text : not_json) {
    try {
      parse_json(text, "e.json");
      ADD_FAILURE() << "parsed " << text;
    } catch (const EncodingError&) {
      ADD_FAILURE() << "called not UTF-8: " << text;
    } catch (const ParseError&) {
    }
  }
}

// A record's text is UTF-8, except that the reader keeps a lone surrogate
// escape as that code point in three bytes; only those three bytes are let
// through, not the other forms UTF-8 refuses.
TEST(Utf8, RecordTextsMayHoldTheReadersLoneSurrogates) {
  const std::size_t ok = std::string::npos;
  const struct {
    std::string bytes;
    std::size_t offset;
  } cases[] = {
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", ok},
      {"x\xed\xa0\x80", ok},                     // U+D800
      {"\xed\xbf\xbfy\xed\xb0\x80", ok},          // U+DFFF, then U+DC00
      {"\xed\xa0\x80\xff", 3},                   // a bad byte after one
      {"ab\xed\xa0", 2},                         // cut short
      {"\xed\xa0\x28", 0},                       // bad third byte
      {"\xc0\x80", 0},                           // overlong
      {"\xf4\x90\x80\x80", 0},                   // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(record_text_error_offset(c.bytes), c.offset) << c.bytes;

  // Exactly what the reader makes of such escapes passes.
  const json read = parse_json(R"(["\ud800", "a\udfffb", "\udbff\u0041"])");
  for (const json& text : read) EXPECT_EQ(record_text_error_offset(text.get<std::string>()), ok) << text.dump();
}

// Bytes that are not UTF-8 show as U+FFFD, one per byte, and a lone
// surrogate in the reader's form as one; UTF-8 is left as it is.
TEST(Utf8, ReplacementOfWhatIsNotUtf8) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"/work/caf\xc3\xa9 \xf0\x9f\x98\x80 ok", "/work/caf\xc3\xa9 \xf0\x9f\x98\x80 ok"},
      {"w\xff" "d", "w" + r + "d"},
      {"\xff\xfe", r + r},
      {"x\xed\xa0\x80y", "x" + r + "y"},      // a surrogate in the reader's form
      {"\xc0\x80", r + r},                    // overlong: neither byte begins a character
      {"ok \xe2\x82", "ok " + r + r},          // cut short at the end
      {"a long ascii stretch first\xe9", "a long ascii stretch first" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_or_replacement(c.bytes), c.shown) << c.bytes;
    EXPECT_EQ(utf8_error_offset(utf8_or_replacement(c.bytes)), std::string::npos) << c.bytes;
  }
}

TEST(Utf8, DecodesEachCharacterAndDamagedBytesAsThemselves) {
  const struct {
    std::string text;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"a\xc3\xa9", {'a', 0xe9}},                            // two bytes
      {"\xe2\x80\x94", {0x2014}},                            // em dash, three bytes
      {"\xf0\x9f\x94\xb5!", {0x1f535, '!'}},                 // four bytes
      {"\xff" "a", {0xff, 'a'}},                             // a byte that starts nothing
      {"\xc3" "a", {0xc3, 'a'}},                             // a lead without its continuation
      {"\xe2\x80", {0xe2, 0x80}},                            // cut short at the end
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> got;
    for (std::size_t at = 0; at < c.text.size();) got.push_back(decode_utf8(c.text, at));
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// The strict reader: every well-formed character, and none of the forms that
// the lenient decoder walks through (overlong forms, surrogates, code points
// beyond U+10FFFF, a lead cut short), which leave the position where it was.
TEST(Utf8, StrictReaderRefusesWhatIsNoCharacter) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> cp;
    std::size_t length;
  } cases[] = {
      {"a", 'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\xc3\xa9", 0xe9, 2},
      {"\xe2\x80\xae", 0x202e, 3},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xc0\x80", std::nullopt, 0},          // overlong NUL
      {"\xe0\x80\xaf", std::nullopt, 0},      // overlong "/"
      {"\xed\xa0\x80", std::nullopt, 0},      // a surrogate
      {"\xf4\x90\x80\x80", std::nullopt, 0},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", std::nullopt, 0},
      {"\x80", std::nullopt, 0},                // a continuation byte alone
      {"\xe2\x80", std::nullopt, 0},           // cut short
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    EXPECT_EQ(read_utf8_char(c.text, at), c.cp) << c.text;
    EXPECT_EQ(at, c.length) << c.text;
  }
}

TEST(Utf8, PrefixCountsCharactersNotBytes) {
  const struct {
    std::string text;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"2025-01-31T08:05:09Z", 10, "2025-01-31"},
      {"short", 10, "short"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
      {"\xf0\x9f\x94\xb5\xf0\x9f\x94\xb4x", 2, "\xf0\x9f\x94\xb5\xf0\x9f\x94\xb4"},
      {"abc", 0, ""},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.n), c.expected) << c.text;
}

}  // namespace
}  // namespace core
