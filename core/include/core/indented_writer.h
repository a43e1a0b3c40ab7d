// The one writer of the indented file form: the signal files,
// explanations.json, the advisory and every other to_indented text come from
// it. A value is written piece by piece into the caller's text, so a file of
// hundreds of thousands of records is written straight from their values,
// without a JSON tree per record.
//
// The form: two spaces of indentation per level; every map entry and list
// element on a line of its own, a comma directly after each but the last;
// ": " between key and value; "{}" and "[]" when empty; texts quoted with
// every character outside printable ASCII escaped (append_quoted); numbers by
// the number-text rule; no line feed after the last bracket.
//
// Use: begin_map(), then key() and one value for each entry, then end_map();
// begin_list(), then element() and one value for each element, then
// end_list(). The calls must nest as the value does; nothing checks it (a key
// outside a map gives text that is no JSON). The text is complete in `out`
// once the value the writer was made for is: the pieces of a record gather in
// the writer and reach `out` together. A writer borrows its text and belongs
// to the thread that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/number.h"

namespace core {

namespace indented_detail {

// A comma, a line feed and the blanks of 32 levels: the break before an entry
// is one fixed-size copy at any level a record reaches.
inline constexpr char kBreak[] = ",\n                                                                ";
inline constexpr std::size_t kBreakSize = sizeof kBreak - 1;
inline constexpr std::size_t kMostBlanks = kBreakSize - 2;

// True when `s` is written as it stands between quotation marks.
constexpr bool plain(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace indented_detail

class IndentedWriter {
 public:
  // Writes one value into `out`, nested `level` deep: 0 for a whole file, 1
  // for an element of a top-level list whose first line the caller has begun
  // with its two blanks (append_indented_element).
  explicit IndentedWriter(std::string& out, int level = 0) : out_(out), base_(level), level_(level) {}
  IndentedWriter(const IndentedWriter&) = delete;
  IndentedWriter& operator=(const IndentedWriter&) = delete;

  void begin_map() { open('{'); }
  void end_map() { close('}'); }
  void begin_list() { open('['); }
  void end_list() { close(']'); }

  // Starts the next entry of the open map; its value follows.
  void key(std::string_view name) {
    const bool comma = !first_;
    first_ = false;
    if (name.size() <= kShortText && indented_detail::plain(name) && fits()) {
      char* to = put_break(room(indented_detail::kBreakSize + kShortText + 4), comma);
      *to++ = '"';
      std::memcpy(to, name.data(), name.size());
      to += name.size();
      std::memcpy(to, "\": ", 3);
      used_ = to + 3 - buf_;
    } else {
      long_key(comma, name);
    }
  }
  // Starts the next element of the open list; its value follows.
  void element() {
    const bool comma = !first_;
    first_ = false;
    if (fits()) {
      used_ = put_break(room(indented_detail::kBreakSize), comma) - buf_;
    } else {
      deep_break(comma);
    }
  }

  void text(std::string_view s) {
    if (s.size() <= kShortText && indented_detail::plain(s)) {
      char* to = room(kShortText + 2);
      *to++ = '"';
      std::memcpy(to, s.data(), s.size());
      to[s.size()] = '"';
      used_ = to + s.size() + 1 - buf_;
      done_if_whole();
    } else {
      long_text(s);
    }
  }
  void number(double v) {
    used_ = put_number_text(room(kNumberTextRoom), v) - buf_;
    done_if_whole();
  }
  void number(const Number& n) {
    used_ = put_number_text(room(kNumberTextRoom), n) - buf_;
    done_if_whole();
  }
  void integer(std::int64_t v);
  void boolean(bool b) { literal(b ? std::string_view("true") : std::string_view("false")); }
  void null() { literal("null"); }
  // Any value, whole.
  void value(const json& v);

 private:
  // A record's pieces are copied into buf_ and reach out_ in one append when
  // the value is complete or buf_ is full: one std::string append per piece
  // made the writer slower than text put together by hand.
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr std::size_t kShortText = 64;  // a key or text copied as it stands

  // Where `n` more bytes go (n well below kBufferSize).
  char* room(std::size_t n) {
    if (kBufferSize - used_ < n) flush();
    return buf_ + used_;
  }
  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }
  // Hands the text to out_ once the writer's value is whole.
  void done_if_whole() {
    if (level_ == base_) flush();
  }
  void literal(std::string_view word) {
    std::memcpy(room(word.size()), word.data(), word.size());
    used_ += word.size();
    done_if_whole();
  }
  void open(char bracket) {
    *room(1) = bracket;
    ++used_;
    ++level_;
    first_ = true;
  }
  void close(char bracket) {
    --level_;
    if (first_) {
      *room(1) = bracket;  // "{}" or "[]"
      ++used_;
    } else if (fits()) {
      char* to = put_break(room(indented_detail::kBreakSize + 1), false);
      *to = bracket;
      used_ = to + 1 - buf_;
    } else {
      deep_break(false);
      *room(1) = bracket;
      ++used_;
    }
    first_ = false;
    done_if_whole();
  }
  // True when the blanks of the current level are in kBreak.
  bool fits() const { return 2 * static_cast<std::size_t>(level_) <= indented_detail::kMostBlanks; }
  // Writes at `to` (kBreakSize bytes of room) a comma when asked, a line
  // feed and the blanks of the current level, which fits(); returns the end.
  // Copies a fixed size, which the compiler makes a few moves.
  static_assert(sizeof indented_detail::kBreak > indented_detail::kBreakSize);  // the copy may read the '\0'
  char* put_break(char* to, bool comma) const {
    std::memcpy(to, indented_detail::kBreak + !comma, indented_detail::kBreakSize);
    return to + 1 + comma + 2 * static_cast<std::size_t>(level_);
  }
  // The rare forms, out of line: levels deeper than kBreak, long or escaped
  // texts and keys.
  void deep_break(bool comma);
  void long_key(bool comma, std::string_view name);
  void long_text(std::string_view s);

  std::string& out_;
  const int base_;   // the level of the value the writer was made for
  int level_;
  bool first_ = true;  // the open map or list has no entry yet
  std::size_t used_ = 0;
  char buf_[kBufferSize];
};

}  // namespace core
