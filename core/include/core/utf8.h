// UTF-8 validation. Thread-safe.
#pragma once

#include <cstddef>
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

}  // namespace core
