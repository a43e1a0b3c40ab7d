#include "core/printable.h"

#include "core/utf8.h"

namespace core {
namespace {

const char kHex[] = "0123456789abcdef";

// One byte as \xHH from its two nibbles, e.g. 0x1b (ESC) becomes "\x1b".
void append_byte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Four digits from shifts 12, 8, 4 and 0; every code point printable escapes here is at most
// 0x2069, so four digits hold it.
void append_code_point(std::string& out, std::uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

}  // namespace

// C0 controls below 0x20, DEL (0x7f) and the C1 range 0x80–0x9f.
bool is_control_char(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

bool is_line_separator(std::uint32_t cp) { return cp == 0x2028 || cp == 0x2029; }

// Embeddings and overrides U+202A–U+202E and isolates U+2066–U+2069, which can reorder how
// surrounding text is shown.
bool is_bidi_control(std::uint32_t cp) { return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069); }

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (is_control_char(c)) {
            append_byte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++at;
      continue;
    }
    // A nonzero length guarantees a well-formed sequence; otherwise the single lead byte is
    // escaped and the scan resumes at the next byte, so a lone 0xff becomes "\xff".
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      append_byte(out, c);
      ++at;
      continue;
    }
    std::size_t next = at;
    // Decodes into a copy because `at` advances by the validated length below.
    const std::uint32_t cp = decode_utf8(text, next);
    if (is_control_char(cp) || is_line_separator(cp) || is_bidi_control(cp)) {
      append_code_point(out, cp);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string one_line(std::string_view text) {
  // Bytes that are no UTF-8 become U+FFFD by the one rule of the texts first.
  const std::string valid = utf8_or_replacement(text);
  const std::string_view in = valid;
  std::string out;
  out.reserve(in.size());
  for (std::size_t at = 0; at < in.size();) {
    const auto byte = static_cast<unsigned char>(in[at]);
    if (byte < 0x80) {
      // Each ASCII control, tab and newline included, becomes one space: "a\nb" gives "a b".
      out += is_control_char(byte) ? ' ' : static_cast<char>(byte);
      ++at;
      continue;
    }
    const std::size_t start = at;
    const std::uint32_t cp = decode_utf8(in, at);
    if (is_control_char(cp) || is_line_separator(cp)) {
      out += ' ';
    } else if (!is_bidi_control(cp)) {
      out.append(in.substr(start, at - start));
    }
  }
  return out;
}

std::string spoken_list(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // " and " only before the last item: {"a","b","c"} gives "a, b and c", two items give "a and
    // b", one is returned alone and none gives "".
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

}  // namespace core
