#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/json.h"
#include "core/printable.h"
#include "core/utf8.h"

namespace core {

namespace {

constexpr int kMaxDepth = 1000;

// Input that RapidJSON refuses but this reader accepts, mended in a copy of
// the text of the same length (so every offset stays the same) and recorded
// here by offset for the builder to undo.
struct Repairs {
  // Offsets of lone high surrogate escapes, handed to RapidJSON as the low
  // surrogate escape with the same ten bits.
  std::vector<std::size_t> flipped;
  // End offsets of floating-point numbers beyond RapidJSON's range, handed to
  // it as zeros, with their values.
  std::vector<std::pair<std::size_t, double>> numbers;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code point of the \uXXXX escape at `at` (a backslash), or -1.
long escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    if (!is_hex(text[k])) return -1;
  }
  return std::strtol(std::string(text.substr(at + 2, 4)).c_str(), nullptr, 16);
}

bool is_high(long cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low(long cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// From `from`, the start of an escape, to the end: every high surrogate escape
// that no low one follows becomes that low one (D8..DB -> DC..DF), its offset
// recorded. Outside texts valid JSON holds no backslash, so walking escape by
// escape keeps in step with the texts.
bool flip_lone_highs(std::string& text, std::size_t from, std::vector<std::size_t>& flipped) {
  bool any = false;
  for (std::size_t i = text.find('\\', from); i != std::string::npos; i = text.find('\\', i)) {
    long cp = escape_at(text, i);
    if (cp < 0) {
      i += 2;  // \" \\ \n ... or something RapidJSON refuses anyway
      continue;
    }
    if (is_high(cp)) {
      if (is_low(escape_at(text, i + 6))) {
        i += 12;
        continue;
      }
      static constexpr char kLow[] = {'c', 'd', 'e', 'f'};
      char& digit = text[i + 3];
      int k = digit == '8' ? 0 : digit == '9' ? 1 : (digit == 'a' || digit == 'A') ? 2 : 3;
      digit = kLow[k];
      flipped.push_back(i);
      any = true;
    }
    i += 6;
  }
  return any;
}

// Whether RapidJSON may refuse this floating-point token as too big: a
// positive exponent beyond 300 or a mantissa of hundreds of digits. Taking a
// few that it would accept is harmless, as their values are kept exactly.
bool may_be_too_big(std::string_view token) {
  std::size_t e = token.find_first_of("eE");
  if (e == std::string_view::npos) return token.size() > 300;
  if (e > 300) return true;
  std::string_view exp = token.substr(e + 1);
  if (!exp.empty() && exp.front() == '-') return false;
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  return exp.size() > 3 || (exp.size() == 3 && exp > "300");
}

std::string shortened(std::string_view token) {
  if (token.size() <= 40) return std::string(token);
  return std::string(token.substr(0, 40)) + "... (" + std::to_string(token.size()) + " characters)";
}

// From `from`, the start of a number that RapidJSON refused as too big, to the
// end: every floating-point number that it may refuse is replaced by zeros and
// its value (an infinity beyond the double range) recorded. An integer there
// is outside every range we read: its message is returned.
std::string replace_big_numbers(std::string& text, std::size_t from,
                                std::vector<std::pair<std::size_t, double>>& numbers) {
  std::size_t i = from;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
    if (end == std::string::npos) end = text.size();
    std::string_view token(text.data() + i, end - i);
    if (token.find_first_of(".eE") == std::string_view::npos) {
      if (i == from) return "integer " + shortened(token) + " is outside the signed 64-bit range";
    } else if (token.size() >= 3 && may_be_too_big(token)) {
      numbers.emplace_back(end, std::strtod(std::string(token).c_str(), nullptr));
      text.replace(i, token.size(), "0." + std::string(token.size() - 2, '0'));
    }
    i = end;
  }
  return {};
}

// The offset of the quote that opens the text token ending just before
// `token_end`. Inside a token every quote is escaped, so it follows an odd run
// of backslashes; the opening one follows none.
std::size_t opening_quote(std::string_view text, std::size_t token_end) {
  std::size_t at = token_end - 1;  // the closing quote
  for (;;) {
    at = text.rfind('"', at - 1);
    if (at == std::string_view::npos) return 0;
    std::size_t slashes = 0;
    while (slashes < at && text[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
  }
}

// Undoes the flips inside one decoded text whose token spans [start, end) of
// the mended input; [flip, flips_end) are the flipped escapes inside it. Each
// lone surrogate escape of the token decoded to one three-byte sequence
// ED A0..BF xx (raw input never holds one: it is not valid UTF-8), in the same
// order; the flipped ones turn back into high surrogates.
void unflip(std::string& decoded, std::string_view text, std::size_t start, std::size_t end,
            const std::size_t* flip, const std::size_t* flips_end) {
  std::vector<bool> marked;  // per lone surrogate escape, in order
  for (std::size_t i = text.find('\\', start); i < end; i = text.find('\\', i)) {
    long cp = escape_at(text, i);
    if (cp < 0) {
      i += 2;
      continue;
    }
    if (is_high(cp)) {  // every high one left is half of a pair
      i += 12;
      continue;
    }
    if (is_low(cp)) {
      while (flip != flips_end && *flip < i) ++flip;
      marked.push_back(flip != flips_end && *flip == i);
    }
    i += 6;
  }
  std::size_t k = 0;
  for (std::size_t j = 0; j + 2 < decoded.size() && k < marked.size(); ++j) {
    auto lead = static_cast<unsigned char>(decoded[j]);
    auto next = static_cast<unsigned char>(decoded[j + 1]);
    if (lead != 0xED || (next & 0xE0) != 0xA0) continue;
    if (marked[k++]) decoded[j + 1] = static_cast<char>(next - 0x10);
    j += 2;
  }
}

// What a read builds: the whole value under `filter`, or, with `each`, each
// element of a top-level list handed to `each` as it is complete, built under
// `element` (any other top-level value is built whole).
struct Target {
  const JsonFilter* filter = nullptr;
  const std::function<void(json&&)>* each = nullptr;
  const JsonFilter* element = nullptr;
};

// Builds an ordered_json from RapidJSON's SAX events. Numbers arrive as raw text
// so that integers keep their exact value and range errors are ours to report.
// `handed_before` elements were handed over by an earlier round over the same
// start of the text; they are not handed again.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  Builder(const Target& target, const rapidjson::MemoryStream& stream, const Repairs& repairs,
          std::size_t handed_before)
      : root_filter_(target.each == nullptr ? target.filter : nullptr),
        each_(target.each),
        element_filter_(target.element),
        stream_(stream),
        repairs_(repairs),
        handed_before_(handed_before) {}

  std::size_t handed() const { return handed_; }

  json root;
  std::string error;  // set when this handler stops the parse

  bool Null() { return put(json(nullptr)); }
  bool Bool(bool b) { return put(json(b)); }
  // Never called: every number arrives as RawNumber.
  bool Int(int i) { return put(json(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return put(json(static_cast<std::int64_t>(u))); }
  bool Int64(std::int64_t i) { return put(json(i)); }
  bool Double(double d) { return put(json(d)); }

  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    if (next_number_ < repairs_.numbers.size() && repairs_.numbers[next_number_].first == stream_.Tell()) {
      return put(json(repairs_.numbers[next_number_++].second));
    }
    std::string_view t(s, len);
    if (t == "NaN") return put(json(std::numeric_limits<double>::quiet_NaN()));
    if (t == "Infinity") return put(json(std::numeric_limits<double>::infinity()));
    if (t == "-Infinity") return put(json(-std::numeric_limits<double>::infinity()));
    if (t.find_first_of("IN") != std::string_view::npos) {
      error = "invalid literal '" + std::string(t) + "'";
      return false;
    }
    if (t.find_first_of(".eE") != std::string_view::npos) {
      // A real that is not kept has nothing left to check: the reader took
      // its form, and any value in or beyond the double range is read.
      if (not_built(kFloatKind)) return put(json());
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
    error = "integer " + shortened(t) + " is outside the signed 64-bit range";
    return false;
  }

  bool String(const char* s, rapidjson::SizeType len, bool) {
    // A text that is not kept is checked by the reader already; no copy.
    if (not_built(kTextKind)) return put(json());
    std::string text(s, len);
    mend_flips(text);
    return put(json(std::move(text)));
  }

  bool StartObject() { return open(json::object()); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (skip_depth_ > 0) return true;
    key_.assign(s, len);
    mend_flips(key_);
    const JsonFilter* f = filters_.back();
    child_filter_ = nullptr;
    unbuilt_next_ = 0;
    if (f == nullptr) return true;
    for (const auto& [name, child] : f->keep) {
      if (name == key_) {
        child_filter_ = child;
        if (child != nullptr) unbuilt_next_ = child->unbuilt;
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
    if (skip_depth_ == 0 && !skip_next_ && (unbuilt_next_ & kind_of(v)) == 0) {
      place(std::move(v));
      hand_over();
    }
    skip_next_ = false;
    unbuilt_next_ = 0;
    child_filter_ = nullptr;
    return true;
  }
  // Whether the next value, of kind `kind`, is read without being built: it
  // is inside a value or under a key not kept, or its key's filter leaves
  // values of its kind unbuilt.
  bool not_built(JsonKinds kind) {
    if ((unbuilt_next_ & kind) != 0) skip_next_ = true;
    return skip_depth_ > 0 || skip_next_;
  }
  // With a receiver of list elements, a complete element of the top-level
  // list leaves the list at once.
  void hand_over() {
    if (each_ == nullptr || stack_.size() != 1 || !root.is_array()) return;
    auto& list = root.get_ref<json::array_t&>();
    json element = std::move(list.back());
    list.pop_back();
    if (handed_++ >= handed_before_) (*each_)(std::move(element));
  }
  bool open(json&& container) {
    if (++depth_ > kMaxDepth) {
      error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    if (not_built(container.is_object() ? kMapKind : kListKind)) {
      // Read through the value without building it.
      skip_next_ = false;
      unbuilt_next_ = 0;
      ++skip_depth_;
      return true;
    }
    const JsonFilter* f = stack_.empty()             ? root_filter_
                          : stack_.back()->is_array() ? filters_.back()
                                                      : child_filter_;
    child_filter_ = nullptr;
    unbuilt_next_ = 0;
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

  // Turns the flipped surrogates of a text just read back into high ones.
  void mend_flips(std::string& decoded) {
    const std::vector<std::size_t>& flipped = repairs_.flipped;
    const std::size_t end = stream_.Tell();
    if (next_flip_ == flipped.size() || flipped[next_flip_] >= end) return;
    const std::string_view text(stream_.begin_, stream_.size_);
    const std::size_t start = opening_quote(text, end);
    std::size_t first = next_flip_;
    while (first < flipped.size() && flipped[first] < start) ++first;  // in texts that were not kept
    next_flip_ = first;
    while (next_flip_ < flipped.size() && flipped[next_flip_] < end) ++next_flip_;
    if (first < next_flip_) {
      unflip(decoded, text, start, end, flipped.data() + first, flipped.data() + next_flip_);
    }
  }

  const JsonFilter* root_filter_;
  const std::function<void(json&&)>* each_;  // receiver of top-level list elements
  const JsonFilter* element_filter_;
  const rapidjson::MemoryStream& stream_;
  const Repairs& repairs_;
  std::size_t next_number_ = 0;
  std::size_t next_flip_ = 0;
  std::size_t handed_before_;
  std::size_t handed_ = 0;
  const JsonFilter* child_filter_ = nullptr;  // filter of the value after the current key
  std::vector<json*> stack_;
  std::vector<const JsonFilter*> filters_;  // per open container; null keeps everything
  std::string key_;
  int depth_ = 0;
  int skip_depth_ = 0;     // > 0 while inside a value that is not kept
  bool skip_next_ = false; // the next value belongs to a key that is not kept
  JsonKinds unbuilt_next_ = 0;  // the kinds of the next value that are not built
};

// A document that parses is UTF-8 throughout (the reader checks every text,
// and everything else must be ASCII), so only a failed parse asks whether the
// bytes are text at all.
[[noreturn]] void fail(std::string_view source, std::string_view text, size_t offset, const std::string& what) {
  if (const size_t bad = utf8_error_offset(text); bad != std::string::npos)
    throw EncodingError(printable(source) + ": not UTF-8 at offset " + std::to_string(bad));
  throw ParseError(printable(source) + ": invalid JSON at offset " + std::to_string(offset) + ": " + what);
}

// What RapidJSON's refusal `code` at `offset` means. A byte-order mark is
// refused as an invalid value, a raw control character as a bad escape inside
// a text and as whatever was expected outside one; each is said as what it is.
std::string refusal(std::string_view text, std::size_t offset, rapidjson::ParseErrorCode code) {
  if (offset == 0 && text.substr(0, 3) == "\xef\xbb\xbf") return "a byte-order mark (JSON text is UTF-8 without one)";
  if (offset < text.size()) {
    const auto c = static_cast<unsigned char>(text[offset]);
    const bool blank = c == '\t' || c == '\n' || c == '\r';
    if (c < 0x20 && (code == rapidjson::kParseErrorStringEscapeInvalid || !blank)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string what = "raw control character U+00";
      what += kHex[c >> 4];
      what += kHex[c & 0xf];
      if (code == rapidjson::kParseErrorStringEscapeInvalid) what += " in a text";
      return what;
    }
  }
  return rapidjson::GetParseError_En(code);
}

json parse_with(std::string_view text, std::string_view source, const Target& target) {
  if (const void* nul = std::memchr(text.data(), 0, text.size()))
    fail(source, text, static_cast<const char*>(nul) - text.data(), "NUL byte");
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNanAndInfFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseFullPrecisionFlag;
  // The rare input RapidJSON refuses but we read (a lone high surrogate
  // escape, a number beyond the double range) is mended from the point of the
  // refusal on and read again; each round gets further, or fails. What came
  // before that point reads the same, so list elements handed over already
  // are not handed again.
  std::string mended;
  std::string_view input = text;
  Repairs repairs;
  std::size_t mended_from = 0;
  std::size_t handed = 0;
  for (;;) {
    rapidjson::MemoryStream stream(input.data(), input.size());
    rapidjson::Reader reader;
    Builder builder(target, stream, repairs, handed);
    rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
    if (ok) return std::move(builder.root);
    if (!builder.error.empty()) fail(source, text, ok.Offset(), builder.error);
    handed = std::max(handed, builder.handed());
    const std::size_t at = ok.Offset();
    const bool surrogate = ok.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
    const bool too_big = ok.Code() == rapidjson::kParseErrorNumberTooBig;
    if ((surrogate || too_big) && (input.data() == text.data() || at > mended_from)) {
      if (input.data() == text.data()) {
        mended.assign(text);
        input = mended;
      }
      mended_from = at;
      if (surrogate && flip_lone_highs(mended, at, repairs.flipped)) {
        std::sort(repairs.flipped.begin(), repairs.flipped.end());
        continue;
      }
      if (too_big) {
        std::string refused = replace_big_numbers(mended, at, repairs.numbers);
        if (!refused.empty()) fail(source, text, at, refused);
        std::sort(repairs.numbers.begin(), repairs.numbers.end());
        continue;
      }
    }
    fail(source, text, at, refusal(text, at, ok.Code()));
  }
}

}  // namespace

json parse_json(std::string_view text, std::string_view source, const JsonFilter* filter) {
  return parse_with(text, source, Target{filter, nullptr, nullptr});
}

json parse_json_elements(std::string_view text, std::string_view source, const JsonFilter* element,
                         const std::function<void(json&&)>& each) {
  return parse_with(text, source, Target{nullptr, &each, element});
}

json read_json_file(const std::filesystem::path& path, const JsonFilter* filter) {
  std::string text = read_file(path);
  return parse_json(text, path.string(), filter);
}

}  // namespace core
