#include "core/printable.h"

#include "core/utf8.h"

namespace core {
namespace {

const char kHex[] = "0123456789abcdef";

void append_byte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++p;
    } else if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_byte(out, c);
      }
      ++p;
    } else if (std::size_t len = utf8_sequence_length(text, static_cast<std::size_t>(p - begin)); len == 0) {
      append_byte(out, c);
      ++p;
    } else if (c == 0xC2 && p[1] < 0xA0) {  // U+0080..U+009F
      out += "\\u00";
      out += kHex[p[1] >> 4];
      out += kHex[p[1] & 15];
      p += 2;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  return out;
}

}  // namespace core
