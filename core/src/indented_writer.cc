/*
 * Turns a json value into indented text: value() walks maps and lists recursively, putting a key
 * or element call before each member, and scalars go through small writers. Short pieces gather in
 * a buffer that flush() moves to out_, so each path that appends straight to out_ flushes first to
 * keep the order.
 */
#include "core/indented_writer.h"

#include <charconv>

#include "core/errors.h"

namespace core {

// Indents two spaces per level, after a comma when the entry follows another.
void IndentedWriter::deep_break(bool comma) {
  flush();
  out_.append(comma ? ",\n" : "\n");
  out_.append(2 * static_cast<std::size_t>(level_), ' ');
}

void IndentedWriter::long_key(bool comma, std::string_view name) {
  if (fits()) {
    used_ = put_break(room(indented_detail::kBreakSize), comma) - buf_;
  } else {
    deep_break(comma);
  }
  flush();
  append_quoted(out_, name);
  out_.append(": ");
}

void IndentedWriter::long_text(std::string_view s) {
  flush();
  append_quoted(out_, s);
}

void IndentedWriter::integer(std::int64_t v) {
  char* to = room(kNumberTextRoom);
  // to_chars writes the sign and digits into the reserved room; its end pointer less buf_ becomes
  // the buffered length.
  used_ = std::to_chars(to, to + kNumberTextRoom, v).ptr - buf_;
  done_if_whole();
}

void IndentedWriter::value(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      begin_map();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_map();
      return;
    case json::value_t::array:
      begin_list();
      for (const json& item : v) {
        element();
        value(item);
      }
      end_list();
      return;
    case json::value_t::null: null(); return;
    case json::value_t::boolean: boolean(v.get<bool>()); return;
    case json::value_t::number_integer: integer(v.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: number(Number::of_uint(v.get<std::uint64_t>())); return;
    case json::value_t::number_float: number(v.get<double>()); return;
    case json::value_t::string: text(v.get_ref<const std::string&>()); return;
    default: throw TypeError(std::string("a ") + v.type_name() + " value has no JSON form");
  }
}

}  // namespace core
