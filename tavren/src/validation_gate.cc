#include "tavren/validation_gate.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/utf8.h"

namespace tavren {

namespace {

constexpr std::array<std::string_view, 10> kForbidden = {
    "correlation", "deviation",   "stddev",      "should",         "must",
    "recommend",   "recommended", "recommends",  "recommendation", "recommendations",
};

// The letter a code point stands for when letter case is ignored, or 0 when it
// is not part of a word. Besides ASCII this folds the letters that compare
// equal to ASCII ones without regard to case (long s, dotless and dotted i,
// Kelvin sign), so "muſt" is still "must". Other non-ASCII characters end a
// word: a forbidden word written next to one is still found.
char word_char(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_') return static_cast<char>(cp);
  switch (cp) {
    case 0x017f: return 's';
    case 0x0130:
    case 0x0131: return 'i';
    case 0x212a: return 'k';
    default: return 0;
  }
}

}  // namespace

ValidationGate::ValidationGate() = default;

bool ValidationGate::no_forbidden_language(std::string_view text) const {
  std::string word;
  auto forbidden = [&] {
    return std::find(kForbidden.begin(), kForbidden.end(), word) != kForbidden.end();
  };
  for (size_t at = 0; at < text.size();) {
    const char c = word_char(core::decode_utf8(text, at));
    if (c != 0) {
      word += c;
      continue;
    }
    if (forbidden()) return false;
    word.clear();
  }
  return !forbidden();
}

}  // namespace tavren
