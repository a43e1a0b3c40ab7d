// Text from outside (paths, file names, event ids, entries, error messages,
// fields of records) made safe to show. This is the one place that says which
// characters could act on a terminal, break a line or reorder what a reader
// sees, and the two ways of defusing them: escaped in diagnostics, so that the
// user sees exactly which bytes a name holds, and blanked or dropped in the
// texts the system writes, so that they read as prose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// C0 controls (U+0000..U+001F), DEL and the C1 controls (U+0080..U+009F).
bool is_control_char(std::uint32_t cp);

// The Unicode line and paragraph separators, U+2028 and U+2029: a terminal
// or a chat may start a new line at either.
bool is_line_separator(std::uint32_t cp);

// The bidirectional embeddings and overrides (U+202A..U+202E) and isolates
// (U+2066..U+2069), which make what follows them display in another order
// than it is read.
bool is_bidi_control(std::uint32_t cp);

// For diagnostics (every line written to standard error or output that holds
// text from outside): `text` with line feed, carriage return and tab as \n,
// \r and \t, other C0 controls and DEL as \xHH, C1 controls, the line
// separators and the bidirectional controls as \uHHHH (lower-case hex), and
// bytes that are not UTF-8 as \xHH. Everything else, the backslash included,
// is kept, so escaping twice changes nothing more. Thread-safe.
std::string printable(std::string_view text);

// For the texts the system writes (a field from outside shown on one line of
// a text): control characters and the line separators become one blank each,
// bidirectional controls are dropped, and bytes that are not UTF-8, and a
// lone surrogate as the JSON reader keeps it, become U+FFFD, so every text is
// UTF-8. Clean text comes back unchanged. Thread-safe.
std::string one_line(std::string_view text);

// The items as a sentence lists them: "a", "a and b", "a, b and c"; "" for
// none. The items are taken as they are.
std::string spoken_list(const std::vector<std::string>& items);

}  // namespace core
