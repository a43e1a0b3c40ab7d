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
      // Line separators and bidirectional controls, each range with the
      // characters on either side of it, which are kept.
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"\u2027\u202a\u202b\u202c\u202d\u202e\u202f", "\u2027\\u202a\\u202b\\u202c\\u202d\\u202e\u202f"},
      {"\u2065\u2066\u2067\u2068\u2069\u206a", "\u2065\\u2066\\u2067\\u2068\\u2069\u206a"},
      {"events/\u202egnp.json", "events/\\u202egnp.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.in), c.out) << c.out;
    EXPECT_EQ(printable(printable(c.in)), c.out) << c.out;
  }
}

// The texts' form of the same characters: blanks where a line could break,
// nothing where the order would change, U+FFFD for what is not text.
TEST(OneLine, ControlsBlankedBidiDroppedTextKept) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Big commits \u2014 caf\xc3\xa9 \xf0\x9f\x98\x80", "Big commits \u2014 caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\nb\rc\td\x7f" "e\x1b[2J", "a b c d e [2J"},
      {"csi\xc2\x9b" "2J", "csi 2J"},
      {"a\u2028b\u2029c", "a b c"},
      {"\u2027\u202a\u202b\u202c\u202d\u202e\u202f", "\u2027\u202f"},
      {"\u2065\u2066\u2067\u2068\u2069\u206a", "\u2065\u206a"},
      {"bad\xff\xc3", "bad\ufffd\ufffd"},
      {"lone \xed\xa0\x80!", "lone \ufffd!"},  // the reader's form of "\ud800": one character
  };
  for (const Case& c : cases) EXPECT_EQ(one_line(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace core
