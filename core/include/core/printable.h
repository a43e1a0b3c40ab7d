// Text from outside (file names, event ids, error messages) made safe to show
// on one line of a terminal.
#pragma once

#include <string>
#include <string_view>

namespace core {

// `text` with every control character escaped: line feed, carriage return and
// tab as \n, \r and \t, other C0 controls and DEL as \xHH, C1 controls as
// \u0080..\u009f, and bytes that are not valid UTF-8 as \xHH. Everything else,
// the backslash included, is kept, so escaping twice changes nothing more.
// Thread-safe.
std::string printable(std::string_view text);

}  // namespace core
