/*
 * Reads and checks UTF-8 in two strengths. utf8_sequence_length is the strict check that
 * utf8_error_offset, read_utf8_char and printable's escaping rely on. decode_utf8 never fails and
 * backs utf8_prefix and the flattening of repaired text. record_text_error_offset accepts encoded
 * surrogates, which strict checking refuses, and utf8_or_replacement turns each defect into one
 * replacement character.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace core {

// Requires pos < bytes.size(). Returns 0 for a bad lead, a bad continuation or too few bytes. E2
// 80 A8 gives 3, while E0 80 80 gives 0 because 80 is below A0.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
  const std::size_t left = bytes.size() - pos;
  // The second byte's range depends on the first (which excludes overlong
  // forms, surrogates and values beyond U+10FFFF); later bytes are 80..BF.
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xbf;
  if (s[0] >= 0xc2 && s[0] <= 0xdf) {
    size = 2;
  } else if (s[0] >= 0xe0 && s[0] <= 0xef) {
    size = 3;
    if (s[0] == 0xe0) lo = 0xa0;
    if (s[0] == 0xed) hi = 0x9f;
  } else if (s[0] >= 0xf0 && s[0] <= 0xf4) {
    size = 4;
    if (s[0] == 0xf0) lo = 0x90;
    if (s[0] == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // The length test comes first, so s[1] and later bytes are never read past the end.
  if (left < size || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t k = 2; k < size; ++k) {
    if ((s[k] & 0xc0) != 0x80) return 0;
  }
  return size;
}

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
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t size = utf8_sequence_length(bytes, i);
    // The offset of the lead byte of the first bad sequence.
    if (size == 0) return i;
    i += size;
  }
  return std::string::npos;
}

// ED followed by A0–BF and a continuation byte is an encoded UTF-16 surrogate, which the strict
// check refuses through hi = 0x9f.
bool utf8_surrogate_at(std::string_view bytes, std::size_t pos) {
  if (bytes.size() - pos < 3) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
  return s[0] == 0xed && s[1] >= 0xa0 && s[1] <= 0xbf && (s[2] & 0xc0) == 0x80;
}

std::size_t record_text_error_offset(std::string_view bytes) {
  for (std::size_t at = 0;;) {
    const std::size_t bad = utf8_error_offset(bytes.substr(at));
    if (bad == std::string::npos) return bad;
    // A surrogate is skipped whole and the scan goes on after it. With "a", ED A0 80, FF, the
    // surrogate at 1 is passed over and 4 is returned.
    if (!utf8_surrogate_at(bytes, at + bad)) return at + bad;
    at += bad + 3;
  }
}

std::string utf8_or_replacement(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t bad = utf8_error_offset(text.substr(at));
    if (bad == std::string::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, bad));
    out += kReplacement;
    // A surrogate takes three bytes into one replacement; any other bad byte takes one each, so
    // "a\xffb" becomes a, replacement, b.
    at += bad + (utf8_surrogate_at(text, at + bad) ? 3 : 1);
  }
}

// Checks only the lead's shape and the continuation pattern, not overlong forms, surrogates or the
// range limit. On any defect it returns the lead byte itself and advances by one, so the scan
// always moves forward. Requires at < text.size().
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
  // Mask 0x7f >> len keeps the lead's payload bits: 0x1f, 0x0f and 0x07 for lengths 2, 3 and 4.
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

std::optional<std::uint32_t> read_utf8_char(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  const std::size_t size = utf8_sequence_length(text, at);
  // Unlike decode_utf8, a defect yields nullopt and leaves `at` where it was.
  if (size == 0) return std::nullopt;
  // Checked whole: the lead's payload bits, then six from each further byte
  // (the JSON writers read every character outside ASCII here).
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  std::uint32_t cp = lead & (0x7f >> size);
  for (std::size_t k = 1; k < size; ++k) cp = (cp << 6) | (s[k] & 0x3f);
  at += size;
  return cp;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  // Counts characters as decode_utf8 does, so a stray byte counts as one, and a well-formed
  // sequence is never split: C3 A9 followed by "x" with n = 1 keeps two bytes.
  for (std::size_t count = 0; count < n && at < text.size(); ++count) decode_utf8(text, at);
  return text.substr(0, at);
}

}  // namespace core
