#include "description.h"

#include <cstdint>
#include <optional>

#include "core/printable.h"
#include "core/utf8.h"

namespace sondrel {

namespace {

constexpr std::string_view kPromptHead =
    "You are explaining a recurring code change pattern to a product manager.\n\nStatistical finding: ";
constexpr std::string_view kPromptLines = "\n\nSignal explanations:\n";
constexpr std::string_view kPromptTail =
    "\n\nDescribe what this pattern means in ONE plain-English sentence.\n"
    "Write for a non-technical audience \u2014 avoid jargon like 'correlation', 'deviation', 'stddev'.\n"
    "Do not add judgment, recommendations, or speculation.\n"
    "Describe only what is happening in practical terms.";

// White space as the Unicode-aware string functions of the reference tools
// see it (Python's str.isspace): the ASCII separators, the information
// separators 0x1c-0x1f, NEL, no-break space and the Unicode spaces.
bool is_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The bytes of the white-space character at `pos`; 0 when there is none
// there, or no character at all (bytes that are not UTF-8).
std::size_t space_length(std::string_view s, std::size_t pos) {
  std::size_t at = pos;
  const std::optional<std::uint32_t> c = core::read_utf8_char(s, at);
  return c && is_space(*c) ? at - pos : 0;
}

// White space that ends a line or moves along it by more than a blank: tab,
// line feed, vertical tab, form feed, carriage return, the information
// separators, NEL and the Unicode line and paragraph separators.
bool breaks_line(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Matches `lower` (ASCII lowercase letters and punctuation) at `pos` without
// regard to case. Besides the ASCII capitals, U+017F (long s) matches "s",
// U+0130 and U+0131 (dotted capital and dotless small i) match "i" and
// U+212A (Kelvin sign) matches "k", as a case-insensitive regular expression
// over Unicode text matches them.
bool match_folded(std::string_view s, std::size_t& pos, std::string_view lower) {
  std::size_t p = pos;
  for (char want : lower) {
    if (p >= s.size()) return false;
    const std::optional<std::uint32_t> cp = core::read_utf8_char(s, p);
    if (!cp) return false;
    const std::uint32_t c = *cp;
    bool same = c == static_cast<char32_t>(want);
    if (!same && want >= 'a' && want <= 'z') {
      same = c == static_cast<char32_t>(want - 'a' + 'A') || (want == 's' && c == 0x17f) ||
             (want == 'i' && (c == 0x130 || c == 0x131)) || (want == 'k' && c == 0x212a);
    }
    if (!same) return false;
  }
  pos = p;
  return true;
}

// The end of the preamble at the start of `s`, or 0 when there is none:
// "Here's" or "Here is", a blank, optionally "a " or "the ", "description" or
// "sentence", anything up to the first colon and the colon; or
// "Description:". Then any white space and an optional line feed (which the
// white space has already taken).
std::size_t preamble_end(std::string_view s) {
  std::size_t pos = 0;
  bool matched = false;
  if (match_folded(s, pos, "here")) {
    if (match_folded(s, pos, "'s") || match_folded(s, pos, " is")) {
      if (match_folded(s, pos, " ")) {
        if (!match_folded(s, pos, "a ")) match_folded(s, pos, "the ");
        if (match_folded(s, pos, "description") || match_folded(s, pos, "sentence")) {
          const std::size_t colon = s.find(':', pos);
          if (colon != std::string_view::npos) {
            pos = colon + 1;
            matched = true;
          }
        }
      }
    }
  }
  if (!matched) {
    pos = 0;
    if (!match_folded(s, pos, "description:")) return 0;
  }
  while (pos < s.size()) {
    const std::size_t space = space_length(s, pos);
    if (space == 0) break;
    pos += space;
  }
  return pos;
}

// `s` without white space at either end.
std::string_view strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t space = space_length(s, begin);
    if (space == 0) break;
    begin += space;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (space_length(s, start) != end - start) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string description_prompt(std::string_view description_statistical, const std::vector<std::string>& lines) {
  std::string prompt;
  prompt.append(kPromptHead).append(description_statistical).append(kPromptLines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += lines[i];
  }
  prompt.append(kPromptTail);
  return prompt;
}

std::string strip_description_preamble(std::string_view reply) {
  return std::string(strip(reply.substr(preamble_end(reply))));
}

std::string fold_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = pos;
    const std::optional<std::uint32_t> first = core::read_utf8_char(text, next);
    if (!first || !is_space(*first)) {
      // Bytes that are not UTF-8 pass unchanged; the safety check refuses them.
      const std::size_t size = first ? next - pos : 1;
      out.append(text.substr(pos, size));
      pos += size;
      continue;
    }
    const std::size_t start = pos;
    std::size_t count = 0;
    while (pos < text.size()) {
      const std::size_t space = space_length(text, pos);
      if (space == 0) break;
      pos += space;
      ++count;
    }
    if (count == 1 && !breaks_line(*first)) {
      out.append(text.substr(start, pos - start));
    } else {
      out += ' ';
    }
  }
  return out;
}

bool safe_description_text(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<std::uint32_t> c = core::read_utf8_char(text, pos);
    if (!c) return false;
    if (++chars > kMaxDescriptionChars) return false;
    if (core::is_control_char(*c) && *c != '\n' && *c != '\t') return false;
    if (core::is_bidi_control(*c)) return false;
  }
  return true;
}

std::size_t count_sentences(std::string_view text) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t stop = text.find('.', start);
    const std::string_view piece = text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
    if (!strip(piece).empty()) ++count;
    if (stop == std::string_view::npos) break;
    start = stop + 1;
  }
  return count;
}

}  // namespace sondrel
