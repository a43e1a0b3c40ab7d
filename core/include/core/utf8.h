// Reading UTF-8 text one character (code point) at a time, for the texts that
// are cut or cleaned by character rather than by byte. Stateless; any thread
// may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core {

// Decodes the character that starts at `at` and moves `at` past it. A byte
// that does not start a well-formed sequence decodes as itself, length 1, so
// damaged text is still walked to its end.
std::uint32_t decode_utf8(std::string_view text, std::size_t& at);

// The first `n` characters of `text` (all of it when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace core
