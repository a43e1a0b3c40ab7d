#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/errors.h"

namespace core {

void append_number_text(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  char digits[32];
  size_t n = 0;
  for (char c : mant)
    if (c != '.') digits[n++] = c;

  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 >= 0) {
      size_t int_len = static_cast<size_t>(exp10) + 1;
      if (n <= int_len) {
        out.append(digits, n);
        out.append(int_len - n, '0');
        out += ".0";
      } else {
        out.append(digits, int_len);
        out += '.';
        out.append(digits + int_len, n - int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  int a = exp10 < 0 ? -exp10 : exp10;
  if (a < 10) out += '0';
  out += std::to_string(a);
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
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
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
    // Decode one UTF-8 sequence.
    unsigned cp;
    int len;
    if ((c & 0xe0) == 0xc0) { cp = c & 0x1f; len = 2; }
    else if ((c & 0xf0) == 0xe0) { cp = c & 0x0f; len = 3; }
    else if ((c & 0xf8) == 0xf0) { cp = c & 0x07; len = 4; }
    else throw TypeError("text is not valid UTF-8");
    if (end - p < len) throw TypeError("text is not valid UTF-8");
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xc0) != 0x80) throw TypeError("text is not valid UTF-8");
      cp = (cp << 6) | (p[k] & 0x3f);
    }
    p += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u(out, 0xd800 + (cp >> 10));
      append_u(out, 0xdc00 + (cp & 0x3ff));
    } else {
      append_u(out, cp);
    }
  }
  out += '"';
}

namespace {

enum class Form { Indented, Canonical, Store };

void write_value(std::string& out, const json& v, Form form, int level);

void newline_indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void write_scalar(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: append_number_text(out, v.get<double>()); break;
    case json::value_t::string: append_quoted(out, v.get_ref<const std::string&>()); break;
    default: throw TypeError(std::string("a ") + v.type_name() + " value has no JSON form");
  }
}

void write_value(std::string& out, const json& v, Form form, int level) {
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += form == Form::Store ? ", " : ",";
      first = false;
      if (form == Form::Indented) newline_indent(out, level + 1);
      write_value(out, item, form, level + 1);
    }
    if (form == Form::Indented) newline_indent(out, level);
    out += ']';
    return;
  }
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    auto entry = [&](const std::string& key, const json& value, bool first) {
      if (!first) out += form == Form::Store ? ", " : ",";
      if (form == Form::Indented) newline_indent(out, level + 1);
      append_quoted(out, key);
      out += form == Form::Canonical ? ":" : ": ";
      write_value(out, value, form, level + 1);
    };
    if (form == Form::Canonical) {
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
    if (form == Form::Indented) newline_indent(out, level);
    out += '}';
    return;
  }
  write_scalar(out, v);
}

}  // namespace

std::string to_indented(const json& value) {
  std::string out;
  write_value(out, value, Form::Indented, 0);
  return out;
}

void append_indented_element(std::string& out, const json& value) {
  const std::string text = to_indented(value);
  out += "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
}

std::string to_canonical(const json& value) {
  std::string out;
  write_value(out, value, Form::Canonical, 0);
  return out;
}

std::string to_store(const json& value) {
  std::string out;
  write_value(out, value, Form::Store, 0);
  return out;
}

std::string plain_text(const json& value) {
  switch (value.type()) {
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case json::value_t::null: return "None";
    default: return to_store(value);
  }
}

}  // namespace core
