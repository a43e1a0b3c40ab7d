#include "core/utf8.h"

namespace core {

std::uint32_t decode_utf8(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t len = lead < 0x80             ? 1
                          : (lead >> 5) == 0x6    ? 2
                          : (lead >> 4) == 0xe    ? 3
                          : (lead >> 3) == 0x1e   ? 4
                                                  : 0;
  if (len <= 1 || at + len > text.size()) {
    ++at;
    return lead;
  }
  std::uint32_t cp = lead & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) {
      ++at;
      return lead;
    }
    cp = (cp << 6) | (next & 0x3f);
  }
  at += len;
  return cp;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) decode_utf8(text, at);
  return text.substr(0, at);
}

}  // namespace core
