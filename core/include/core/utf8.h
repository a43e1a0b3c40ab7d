// UTF-8: validation of bytes, and reading text one character (code point) at
// a time for the texts that are cut or cleaned by character rather than by
// byte. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence that
// starts at `bytes[pos]`, or 0 when none does there (an ASCII byte included).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);

// The offset of the first byte that does not begin a well-formed UTF-8
// sequence (overlong forms, surrogates and code points beyond U+10FFFF are
// not well-formed), or std::string::npos when every byte is well-formed.
std::size_t utf8_error_offset(std::string_view bytes);

// True when the three bytes at `pos` are a surrogate code point (U+D800 to
// U+DFFF) in UTF-8 form: ED A0..BF 80..BF. UTF-8 has no such character, but
// the JSON reader keeps a lone surrogate escape ("\ud800") in this form.
bool utf8_surrogate_at(std::string_view bytes, std::size_t pos);

// The offset of the first byte that a record's text cannot hold, or
// std::string::npos: as utf8_error_offset, except that a surrogate in the
// reader's three-byte form is accepted.
std::size_t record_text_error_offset(std::string_view bytes);

// `text` as a text shows it: every byte that does not begin a well-formed
// UTF-8 sequence becomes U+FFFD, and so does a lone surrogate in the reader's
// three-byte form (one U+FFFD for the three), so the result is UTF-8
// throughout. UTF-8 comes back unchanged. For bytes from outside that reach a
// text or a printed JSON value: a path, a name.
std::string utf8_or_replacement(std::string_view text);

// Decodes the character that starts at `at` and moves `at` past it. A byte
// that does not start a well-formed sequence decodes as itself, length 1, so
// damaged text is still walked to its end.
std::uint32_t decode_utf8(std::string_view text, std::size_t& at);

// The character that starts at `at` when a well-formed sequence (an ASCII
// byte included) does there: its code point, with `at` moved past it.
// nullopt, with `at` as it was, for a byte that starts none, so a caller
// that must tell damaged text from text sees where it is.
std::optional<std::uint32_t> read_utf8_char(std::string_view text, std::size_t& at);

// The first `n` characters of `text` (all of it when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace core
