// The pieces of a language-model description of a new pattern that need no
// client: the prompt, the clean-up of the reply and the checks the reply must
// pass before it is stored and later shown to people. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sondrel {

// The prompt: the instructions, the pattern's statistical description, and
// the explanation lines ("- " and a summary each) joined by line feeds.
std::string description_prompt(std::string_view description_statistical, const std::vector<std::string>& lines);

// The reply without a leading "Here is the description:", "Here's a sentence
// about it:", "Description:" and the like (matched without regard to case,
// with the white space after it), and without white space at either end.
// A reply that starts with white space keeps its preamble.
std::string strip_description_preamble(std::string_view reply);

// `text` as one line: each run of white space (line feeds, tabs, Unicode
// spaces and line separators) becomes one blank, except that a single blank
// or other single space that does not break a line stays as it is.
std::string fold_white_space(std::string_view text);

// The longest description stored, in characters.
inline constexpr std::size_t kMaxDescriptionChars = 1000;

// Whether a cleaned reply may be stored: valid UTF-8, at most
// kMaxDescriptionChars characters, no control character but line feed and
// tab, no bidirectional embedding, override or isolate.
bool safe_description_text(std::string_view text);

// The pieces between full stops that hold more than white space.
std::size_t count_sentences(std::string_view text);

}  // namespace sondrel
