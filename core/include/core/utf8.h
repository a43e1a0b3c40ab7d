// UTF-8 validation. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The offset of the first byte that does not begin a well-formed UTF-8
// sequence (overlong forms, surrogates and code points beyond U+10FFFF are
// not well-formed), or std::string::npos when every byte is well-formed.
std::size_t utf8_error_offset(std::string_view bytes);

}  // namespace core
