#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"

namespace core {

namespace {

constexpr int kMaxDepth = 512;

// Builds an ordered_json from RapidJSON's SAX events. Numbers arrive as raw text
// so that integers keep their exact value and range errors are ours to report.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  json root;
  std::string error;  // set when this handler stops the parse

  bool Null() { return put(json(nullptr)); }
  bool Bool(bool b) { return put(json(b)); }
  bool Int(int i) { return put(json(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return put(json(static_cast<std::int64_t>(u))); }
  bool Int64(std::int64_t i) { return put(json(i)); }
  bool Uint64(std::uint64_t u) { return put(json(u)); }
  bool Double(double d) { return put(json(d)); }

  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    std::string_view t(s, len);
    if (t == "NaN") return put(json(std::numeric_limits<double>::quiet_NaN()));
    if (t == "Infinity") return put(json(std::numeric_limits<double>::infinity()));
    if (t == "-Infinity") return put(json(-std::numeric_limits<double>::infinity()));
    if (t.find_first_of("IN") != std::string_view::npos) {
      error = "invalid literal '" + std::string(t) + "'";
      return false;
    }
    if (t.find_first_of(".eE") != std::string_view::npos) {
      double d;
      auto r = std::from_chars(s, s + len, d);
      if (r.ec == std::errc::result_out_of_range || r.ptr != s + len) {
        // Overflow reads as an infinity and underflow as zero, as strtod does.
        std::string copy(t);
        d = std::strtod(copy.c_str(), nullptr);
      }
      return put(json(d));
    }
    std::int64_t i;
    auto r = std::from_chars(s, s + len, i);
    if (r.ec == std::errc() && r.ptr == s + len) return put(json(i));
    std::uint64_t u;
    auto ru = std::from_chars(s, s + len, u);
    if (ru.ec == std::errc() && ru.ptr == s + len) return put(json(u));
    error = "integer " + std::string(t) + " is outside the 64-bit range";
    return false;
  }

  bool String(const char* s, rapidjson::SizeType len, bool) { return put(json(std::string(s, len))); }

  bool StartObject() { return open(json::object()); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    key_.assign(s, len);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }
  bool StartArray() { return open(json::array()); }
  bool EndArray(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }

 private:
  // Places a value in the open container (or as the root) and returns its slot.
  json* place(json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // A repeated key keeps its first place and takes the last value.
    json& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    // Slots stay valid: a container only grows after every child opened in it
    // has been closed.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  std::vector<json*> stack_;
  std::string key_;
};

[[noreturn]] void fail(std::string_view source, size_t offset, const std::string& what) {
  throw ParseError(std::string(source) + ": invalid JSON at offset " + std::to_string(offset) + ": " + what);
}

}  // namespace

json parse_json(std::string_view text, std::string_view source) {
  if (const void* nul = std::memchr(text.data(), 0, text.size()))
    fail(source, static_cast<const char*>(nul) - text.data(), "NUL byte");
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNanAndInfFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseFullPrecisionFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  Builder builder;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  if (!ok) {
    std::string what = !builder.error.empty() ? builder.error : rapidjson::GetParseError_En(ok.Code());
    fail(source, ok.Offset(), what);
  }
  return std::move(builder.root);
}

json read_json_file(const std::filesystem::path& path) {
  std::string text = read_file(path);
  return parse_json(text, path.string());
}

}  // namespace core
