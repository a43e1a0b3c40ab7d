/*
 * Turns JSON values into text: two single-line forms are written here, and the indented form is
 * handed to IndentedWriter. Doubles go through put_number_text, which writes the shortest
 * round-trip digits: plain decimal for exponents -4 through 15 and scientific beyond them, with
 * NaN and the infinities spelled out. Strings go through append_quoted, which keeps printable
 * ASCII, writes every other character as an escape, and throws TypeError on bytes that are not
 * UTF-8. write_value recurses through arrays and objects; canonical form sorts object keys and
 * adds no spaces, while store form keeps iteration order and puts a space after each separator.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/indented_writer.h"
#include "core/utf8.h"

namespace core {

// Writes into the caller's buffer and returns the end pointer, with no terminating null; the
// caller must provide enough room, as append_number_text does with kNumberTextRoom.
char* put_number_text(char* to, double v) {
  auto put = [&to](std::string_view text) {
    std::memcpy(to, text.data(), text.size());
    to += text.size();
  };
  if (std::isnan(v)) {
    put("NaN");
    return to;
  }
  if (std::isinf(v)) {
    put(v < 0 ? "-Infinity" : "Infinity");
    return to;
  }
  if (v == 0.0) {
    put(std::signbit(v) ? "-0.0" : "0.0");
    return to;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buf[64];
  // With a format but no precision, to_chars produces the shortest digits that read back to the
  // same double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  if (sci.front() == '-') {
    *to++ = '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp10 = 0;
  // from_chars does not accept a leading '+', so the exponent's '+' is skipped; a '-' is parsed as
  // part of the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  char digits[32];
  size_t n = 0;
  // Keeps the mantissa digits without the point, e.g. "1.2345e+02" gives digits "12345", n = 5,
  // exp10 = 2.
  for (char c : mant)
    if (c != '.') digits[n++] = c;

  // Values from 1e-4 up to just below 1e16 are written in plain decimal, and the rest in
  // scientific form.
  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 >= 0) {
      // For 123.45, int_len = 3 takes the else branch and gives "123.45". For 1e+03, digits "1"
      // and int_len 4 give "1" + "000" + ".0" = "1000.0".
      size_t int_len = static_cast<size_t>(exp10) + 1;
      if (n <= int_len) {
        put({digits, n});
        std::memset(to, '0', int_len - n);
        to += int_len - n;
        put(".0");
      } else {
        put({digits, int_len});
        *to++ = '.';
        put({digits + int_len, n - int_len});
      }
    } else {
      // For 2.5e-03, -exp10 - 1 = 2 zeros give "0." + "00" + "25" = "0.0025".
      put("0.");
      std::memset(to, '0', static_cast<size_t>(-exp10 - 1));
      to += -exp10 - 1;
      put({digits, n});
    }
    return to;
  }
  *to++ = digits[0];
  // Scientific form drops the point for a single digit, e.g. "1e-05" or "1.5e+20".
  if (n > 1) {
    *to++ = '.';
    put({digits + 1, n - 1});
  }
  *to++ = 'e';
  *to++ = exp10 < 0 ? '-' : '+';
  int a = exp10 < 0 ? -exp10 : exp10;
  // Pads the exponent to at least two digits, so 5 becomes "05".
  if (a < 10) *to++ = '0';
  // A double's decimal exponent is at most three digits, so four bytes are enough.
  return std::to_chars(to, to + 4, a).ptr;
}

void append_number_text(std::string& out, double v) {
  char text[kNumberTextRoom];
  out.append(text, put_number_text(text, v));
}

std::string number_text(double v) {
  std::string s;
  append_number_text(s, v);
  return s;
}

namespace {

const char kHex[] = "0123456789abcdef";

void append_u(std::string& out, unsigned cp) {
  char b[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
  out.append(b, 6);
}

}  // namespace

// Writes a quoted text with every character outside printable ASCII escaped.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* end = p + s.size();
  // Each pass appends a whole run of bytes that need no escape in one call, then handles the
  // single byte that stopped the run.
  while (p < end) {
    const auto* run = p;
    while (p < end && *p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_u(out, c);
      }
      continue;
    }
    // Only UTF-8 is written: an overlong form, a code point past U+10FFFF or
    // a stray byte is refused, not escaped as some other character. The one
    // exception is the reader's three-byte form of a lone surrogate escape
    // ("\ud800"), written back as the escape it was read from.
    std::size_t at = static_cast<std::size_t>(p - begin);
    // Decodes from offset at; p is reset from at afterwards, so at must end up past the character
    // that was read.
    std::optional<std::uint32_t> cp = read_utf8_char(s, at);
    if (!cp) {
      if (!utf8_surrogate_at(s, at)) throw TypeError("text is not valid UTF-8 at offset " + std::to_string(at));
      cp = decode_utf8(s, at);
    }
    p = begin + at;
    if (*cp >= 0x10000) {
      const std::uint32_t v = *cp - 0x10000;
      append_u(out, 0xd800 + (v >> 10));
      append_u(out, 0xdc00 + (v & 0x3ff));
    } else {
      append_u(out, *cp);
    }
  }
  out += '"';
}

namespace {

// Twenty-four bytes hold any int64 or uint64 in decimal. Any type that is not a scalar or a
// container throws TypeError naming that type.
void write_scalar(std::string& out, const json& v) {
  char digits[24];
  switch (v.type()) {
    case json::value_t::null: out.append("null", 4); break;
    case json::value_t::boolean: v.get<bool>() ? out.append("true", 4) : out.append("false", 5); break;
    case json::value_t::number_integer:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>()).ptr);
      break;
    case json::value_t::number_unsigned:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>()).ptr);
      break;
    case json::value_t::number_float: append_number_text(out, v.get<double>()); break;
    case json::value_t::string: append_quoted(out, v.get_ref<const std::string&>()); break;
    default: throw TypeError(std::string("a ") + v.type_name() + " value has no JSON form");
  }
}

// The two single-line forms; the indented one is IndentedWriter's.
enum class Form { Canonical, Store };

// Recursion depth follows the value's nesting depth.
void write_value(std::string& out, const json& v, Form form) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      // Store form separates elements with ", ", and canonical form with "," alone.
      if (!first) out += form == Form::Store ? ", " : ",";
      first = false;
      write_value(out, item, form);
    }
    out += ']';
    return;
  }
  if (v.is_object()) {
    out += '{';
    auto entry = [&](const std::string& key, const json& value, bool first) {
      if (!first) out += form == Form::Store ? ", " : ",";
      append_quoted(out, key);
      out += form == Form::Canonical ? ":" : ": ";
      write_value(out, value, form);
    };
    if (form == Form::Canonical) {
      // Sorts iterators rather than copies of the entries; keys are unique within an object, so
      // the order is fully determined.
      std::vector<json::const_iterator> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
      // std::string compares bytes as unsigned char: UTF-8 byte order is code-point order.
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      bool first = true;
      for (const auto& it : items) {
        entry(it.key(), it.value(), first);
        first = false;
      }
    } else {
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        entry(it.key(), it.value(), first);
        first = false;
      }
    }
    out += '}';
    return;
  }
  write_scalar(out, v);
}

}  // namespace

std::string to_indented(const json& value) {
  std::string out;
  // Writes from the start of out with no indent.
  IndentedWriter(out).value(value);
  return out;
}

// Appends two spaces first, then writes the value with IndentedWriter given 1 as its second
// argument.
void append_indented_element(std::string& out, const json& value) {
  out.append("  ", 2);
  IndentedWriter(out, 1).value(value);
}

std::string to_canonical(const json& value) {
  std::string out;
  write_value(out, value, Form::Canonical);
  return out;
}

std::string to_store(const json& value) {
  std::string out;
  write_value(out, value, Form::Store);
  return out;
}

// Strings come out unquoted, and booleans and null as True, False and None. Anything else uses
// store form, e.g. [1,"a"] gives [1, "a"] and 2.0 gives 2.0.
std::string plain_text(const json& value) {
  switch (value.type()) {
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case json::value_t::null: return "None";
    default: return to_store(value);
  }
}

}  // namespace core
