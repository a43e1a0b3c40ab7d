// The record type, the reader of JSON text (whose rules every quicker decoder
// of one shape defers to), and the three written forms: the indented file
// form (whose one writer is IndentedWriter, core/indented_writer.h), the
// canonical form hashed for ids and the single-line form of store columns.
//
// Reading: a number without fraction or exponent is an integer (outside the
// signed 64-bit range it is a parse error), every other number is
// floating-point, beyond the double range an infinity (1e400, -1e400) and below
// it zero; NaN, Infinity and -Infinity read as floating-point; a repeated key
// keeps its last value at the place of its first; input must be strict UTF-8
// without a byte-order mark; a lone surrogate escape (\ud800, \udc00) is kept
// as that code point in three bytes, which the writers give back as the same
// escape; up to 1,000 levels of nesting are read, deeper is a parse error (never
// a stack overflow); raw control characters in texts are parse errors. Error
// messages name the source with control characters escaped. All functions are
// thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

using json = nlohmann::ordered_json;

}  // namespace core

#ifdef TAVREN_JSON_BUILT_ONCE
// The sanitizer build compiles the record type's members once, in core
// (src/json_instances.cc), rather than again in every file that uses them: at
// its optimisation levels that is most of what a test file costs to compile.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::json_ref<nlohmann::ordered_json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
#endif

namespace core {

// Which parts of a document a reader keeps. Inside a map read under a filter,
// only the listed keys are built; the value of every other key is still read
// and checked in full (so an invalid document fails exactly as without the
// filter) but never materialised. A null child keeps the whole value. A filter
// applies only where the value is a map; any other value is kept as it is.
// A list under a filter keeps all its elements; `elements`, when set, is the
// filter of each element (null keeps each element whole).
//
// The value of a kept key whose filter names its kind in `unbuilt` is read
// and not built, as if its key were not kept: a reader that only asks
// whether a value is of one of those kinds finds it absent exactly when it
// is. The elements of a list are always built, each in its place.
struct JsonFilter {
  std::vector<std::pair<std::string_view, const JsonFilter*>> keep;
  const JsonFilter* elements = nullptr;
  std::uint8_t unbuilt = 0;  // JsonKinds
};

// The kinds of JSON value, as bits of a set (JsonKinds).
using JsonKinds = std::uint8_t;
inline constexpr JsonKinds kNullKind = 1u << 0;
inline constexpr JsonKinds kBooleanKind = 1u << 1;
inline constexpr JsonKinds kIntegerKind = 1u << 2;
inline constexpr JsonKinds kFloatKind = 1u << 3;
inline constexpr JsonKinds kTextKind = 1u << 4;
inline constexpr JsonKinds kListKind = 1u << 5;
inline constexpr JsonKinds kMapKind = 1u << 6;

// The kind of `value`: one bit of the set above.
JsonKinds kind_of(const json& value);

// The filter that keeps what any of its parts keeps: every key that one of
// them lists, with the union of what they keep of its value (all of it when
// one keeps it whole), and likewise for the elements of a list. A reader
// composes its filter so from the fragments that the rules it applies
// export, and a key that a rule reads is then named by the rule alone. Owns
// the filters it makes for the values that several parts keep; the parts
// must outlive it. Not copyable: its filters point into it.
class JoinedFilter {
 public:
  explicit JoinedFilter(std::initializer_list<const JsonFilter*> parts);
  JoinedFilter(const JoinedFilter&) = delete;
  JoinedFilter& operator=(const JoinedFilter&) = delete;

  const JsonFilter* get() const { return root_; }

 private:
  // The union of `parts` (none of them null), made in nodes_ when it needs a
  // filter of its own.
  const JsonFilter* join(const std::vector<const JsonFilter*>& parts);

  std::deque<JsonFilter> nodes_;  // stays in place as it grows
  const JsonFilter* root_;
};

// Drops from `value` what a read under `filter` would not have built: every
// key of a map that the filter does not keep, at every depth. A reader that
// built more than it keeps (to check it) trims it so.
void trim_to(json& value, const JsonFilter& filter);

// Parses one JSON value. `source` names the input in error messages (a path).
// Throws ParseError, or its kind EncodingError when the bytes are not UTF-8.
json parse_json(std::string_view text, std::string_view source = "<text>", const JsonFilter* filter = nullptr);

// Parses one JSON value as parse_json does, but when the value is a list its
// elements are handed to `each` one by one as each is complete (built under
// the filter `element`), and the list comes back empty: a long list costs one
// element at a time. Any other value comes back whole. Elements before a
// parse error have been handed over when the ParseError is thrown.
json parse_json_elements(std::string_view text, std::string_view source, const JsonFilter* element,
                         const std::function<void(json&& element)>& each);

// Reads a whole file and parses it. Throws std::system_error when the file
// cannot be read, ParseError when it is not valid JSON (EncodingError when it
// is not UTF-8).
json read_json_file(const std::filesystem::path& path, const JsonFilter* filter = nullptr);

// The number text: shortest round-trip digits, plain with ".0" for decimal
// exponents -4..15, otherwise mantissa "e" sign two-digit exponent; -0.0; NaN,
// Infinity, -Infinity.
std::string number_text(double value);
void append_number_text(std::string& out, double value);
// Writes the number text at `to`, which has room for kNumberTextRoom bytes;
// returns the end of what it wrote.
inline constexpr std::size_t kNumberTextRoom = 32;
char* put_number_text(char* to, double value);

// Appends `text` quoted, with the escapes of every form below. Throws
// TypeError, naming the offset, when `text` is not UTF-8 (core/utf8.h's
// record_text_error_offset: a lone surrogate in the reader's three-byte form
// is written as its escape). So do the writers below, for any text or key.
void append_quoted(std::string& out, std::string_view text);

// The indented file form, written by IndentedWriter (core/indented_writer.h):
// two spaces per level, ", " never used, ": " between key and value, map keys
// in the record's order, every character outside printable ASCII escaped, no
// line feed at the end.
std::string to_indented(const json& value);

// Appends to_indented(value) as an element of a top-level list: every line
// two spaces in.
void append_indented_element(std::string& out, const json& value);

// The canonical form hashed for ids: no whitespace, keys sorted by code point at
// every depth, the same escaping.
std::string to_canonical(const json& value);

// The single-line form of store columns: ", " and ": " separators, keys in the
// map's order, the same escaping.
std::string to_store(const json& value);

// Text of a JSON value as shown in sentences: a text unchanged, a number by the
// number-text rule, anything else in the store form.
std::string plain_text(const json& value);

}  // namespace core
