#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace core {

std::size_t utf8_error_offset(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Event files are nearly all ASCII: eight bytes at a time while they are.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range depends on the first (which excludes overlong
    // forms, surrogates and values beyond U+10FFFF); later bytes are 80..BF.
    std::size_t size;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      size = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      size = 3;
      if (b0 == 0xe0) lo = 0xa0;
      if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      size = 4;
      if (b0 == 0xf0) lo = 0x90;
      if (b0 == 0xf4) hi = 0x8f;
    } else {
      return i;
    }
    if (n - i < size || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < size; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return i;
    }
    i += size;
  }
  return std::string::npos;
}

}  // namespace core
