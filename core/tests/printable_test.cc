#include <gtest/gtest.h>

#include <string>

#include "core/printable.h"

namespace core {
namespace {

TEST(Printable, ControlCharactersEscapedTextKept) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"events/a.json", "events/a.json"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},          // C1 control in UTF-8
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},              // not UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate is not UTF-8
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"back\\slash \\n", "back\\slash \\n"},        // kept, so escaping twice changes nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.in), c.out) << c.out;
    EXPECT_EQ(printable(printable(c.in)), c.out) << c.out;
  }
}

}  // namespace
}  // namespace core
