// Walking and cutting UTF-8 text by character.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace core {
namespace {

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
