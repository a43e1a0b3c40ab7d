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
#include "core/utf8.h"

namespace core {

namespace {

constexpr int kMaxDepth = 512;

// Builds an ordered_json from RapidJSON's SAX events. Numbers arrive as raw text
// so that integers keep their exact value and range errors are ours to report.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  explicit Builder(const JsonFilter* filter) : root_filter_(filter) {}
  // Hands each element of a top-level list to `each`, built under `element`;
  // any other top-level value is built whole.
  Builder(const std::function<void(json&&)>* each, const JsonFilter* element)
      : root_filter_(nullptr), each_(each), element_filter_(element) {}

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

  bool String(const char* s, rapidjson::SizeType len, bool) {
    // A text that is not kept is checked by the reader already; no copy.
    if (skip_depth_ > 0 || skip_next_) return put(json());
    return put(json(std::string(s, len)));
  }

  bool StartObject() { return open(json::object()); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (skip_depth_ > 0) return true;
    key_.assign(s, len);
    const JsonFilter* f = filters_.back();
    child_filter_ = nullptr;
    if (f == nullptr) return true;
    for (const auto& [name, child] : f->keep) {
      if (name == key_) {
        child_filter_ = child;
        return true;
      }
    }
    skip_next_ = true;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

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
    if (skip_depth_ == 0 && !skip_next_) {
      place(std::move(v));
      hand_over();
    }
    skip_next_ = false;
    child_filter_ = nullptr;
    return true;
  }
  // With a receiver of list elements, a complete element of the top-level
  // list leaves the list at once.
  void hand_over() {
    if (each_ == nullptr || stack_.size() != 1 || !root.is_array()) return;
    auto& list = root.get_ref<json::array_t&>();
    json element = std::move(list.back());
    list.pop_back();
    (*each_)(std::move(element));
  }
  bool open(json&& container) {
    if (++depth_ > kMaxDepth) {
      error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    if (skip_depth_ > 0 || skip_next_) {
      // Read through the value without building it.
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    const JsonFilter* f = stack_.empty()             ? root_filter_
                          : stack_.back()->is_array() ? filters_.back()
                                                      : child_filter_;
    child_filter_ = nullptr;
    const bool at_root = stack_.empty();
    // Slots stay valid: a container only grows after every child opened in it
    // has been closed.
    stack_.push_back(place(std::move(container)));
    // A map keeps its filter; a list keeps its element filter for its children.
    const JsonFilter* children = stack_.back()->is_object() ? f : f != nullptr ? f->elements : nullptr;
    if (at_root && each_ != nullptr && stack_.back()->is_array()) children = element_filter_;
    filters_.push_back(children);
    return true;
  }
  bool close() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    filters_.pop_back();
    hand_over();
    return true;
  }

  const JsonFilter* root_filter_;
  const std::function<void(json&&)>* each_ = nullptr;  // receiver of top-level list elements
  const JsonFilter* element_filter_ = nullptr;
  const JsonFilter* child_filter_ = nullptr;  // filter of the value after the current key
  std::vector<json*> stack_;
  std::vector<const JsonFilter*> filters_;  // per open container; null keeps everything
  std::string key_;
  int depth_ = 0;
  int skip_depth_ = 0;     // > 0 while inside a value that is not kept
  bool skip_next_ = false; // the next value belongs to a key that is not kept
};

// A document that parses is UTF-8 throughout (the reader checks every text,
// and everything else must be ASCII), so only a failed parse asks whether the
// bytes are text at all.
[[noreturn]] void fail(std::string_view source, std::string_view text, size_t offset, const std::string& what) {
  if (const size_t bad = utf8_error_offset(text); bad != std::string::npos)
    throw EncodingError(std::string(source) + ": not UTF-8 at offset " + std::to_string(bad));
  throw ParseError(std::string(source) + ": invalid JSON at offset " + std::to_string(offset) + ": " + what);
}

}  // namespace

namespace {

json parse_with(std::string_view text, std::string_view source, Builder& builder) {
  if (const void* nul = std::memchr(text.data(), 0, text.size()))
    fail(source, text, static_cast<const char*>(nul) - text.data(), "NUL byte");
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNanAndInfFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseFullPrecisionFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  if (!ok) {
    std::string what = !builder.error.empty() ? builder.error : rapidjson::GetParseError_En(ok.Code());
    fail(source, text, ok.Offset(), what);
  }
  return std::move(builder.root);
}

}  // namespace

json parse_json(std::string_view text, std::string_view source, const JsonFilter* filter) {
  Builder builder(filter);
  return parse_with(text, source, builder);
}

json parse_json_elements(std::string_view text, std::string_view source, const JsonFilter* element,
                         const std::function<void(json&&)>& each) {
  Builder builder(&each, element);
  return parse_with(text, source, builder);
}

json read_json_file(const std::filesystem::path& path, const JsonFilter* filter) {
  std::string text = read_file(path);
  return parse_json(text, path.string(), filter);
}

json read_json_list_file(const std::filesystem::path& path, const JsonFilter& element) {
  const std::string text = read_file(path);
  // Only a list is filtered: a map under the list's filter would lose every
  // key and pass for an empty value.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '[') return parse_json(text, path.string());
  const JsonFilter list{{}, &element};
  return parse_json(text, path.string(), &list);
}

}  // namespace core
