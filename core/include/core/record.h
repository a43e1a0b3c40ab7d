// Reading the records that arrive from files, the store and callers: a key
// that must be there, a key with a fallback, and the checks of a value's kind,
// with errors that say what is wrong and where ("signal 3: 'metric' must be a
// text, not number"). Every component reads its records through these, so one
// mistake is worded the same wherever it is found. Stateless; any thread may
// call these.
//
// `what` names the value, or for the keyed reads the record, in messages. It
// is a text, or a function that returns one: a function is called only when a
// check fails, so a record named by its place ("signal 3") costs nothing on
// the reads that succeed. The keyed reads that refuse a value name it as
// "<what>: '<key>'".
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "core/errors.h"
#include "core/json.h"
#include "core/utf8.h"

namespace core {

// How a refusal of a value of the wrong kind is put.
enum class Wording {
  kMustBe,  // "signals must be a list, not object": the value's JSON type name
  kIsNot,   // "payload.timing is null, not a map": the value's kind in words
};

// The kind of `value` in words, as kIsNot puts it: "a map", "a list",
// "a text", "an integer", "a floating-point number", "a boolean", "null".
const char* kind_words(const json& value);

// The refusal of `value` where `wanted` belongs ("a map", "a list of texts",
// "text or null"): "<what> must be <wanted>, not <type>", or under kIsNot
// "<what> is <kind in words>, not <wanted>". Returned for the caller to throw
// or keep.
TypeError wrong_kind(std::string_view what, std::string_view wanted, const json& value,
                     Wording wording = Wording::kMustBe);

// The same (kMustBe) for a value no longer at hand, given by its JSON type
// name (json::type_name()).
TypeError wrong_kind(std::string_view what, std::string_view wanted, const char* type_name);

// Whether strict JSON readers take the text `text`: UTF-8 throughout. The
// JSON reader keeps a lone surrogate escape ("\ud800", UTF-16 cut short) as
// three bytes that are no UTF-8 (core/utf8.h): a record may carry such a
// text where it is kept as a text, but not where the knowledge base keeps it
// in a JSON list, which the outputs copy for strict readers.
inline bool strict_text(std::string_view text) { return utf8_error_offset(text) == std::string::npos; }

// The refusal of a text that strict_text refuses: "<what> holds '<text>', a
// text that is not valid UTF-8 at offset <n>" (the text with printable).
// Empty for one it takes.
std::string strict_text_refusal(std::string_view what, std::string_view text);

// How a value under `key` of the record `what` names is named: "<what>: '<key>'".
std::string key_name(std::string_view what, std::string_view key);

namespace record_detail {

// The text `what` stands for: itself, or what the function returns.
template <class What>
decltype(auto) text_of(const What& what) {
  if constexpr (std::is_invocable_v<const What&>) {
    return what();
  } else {
    return std::string_view(what);
  }
}

[[noreturn]] void throw_wrong_kind(std::string_view what, std::string_view wanted, const json& value,
                                   Wording wording);
[[noreturn]] void throw_wrong_key_kind(std::string_view what, std::string_view key, std::string_view wanted,
                                       const json& value);
[[noreturn]] void throw_missing(std::string_view key, std::string_view what);

}  // namespace record_detail

// An empty map that lasts as long as the program: what a missing map reads as.
const json& empty_map();

// key_name(what, key) as a name for the checks below, put together only when
// a message needs it. It refers to `what`, which must outlive it.
template <class What>
auto name_of_key(const What& what, std::string_view key) {
  return [&what, key] { return key_name(record_detail::text_of(what), key); };
}

// ---- The kind of one value; core::TypeError naming `what` otherwise.

// `value`, which must be a map.
template <class What>
const json& as_map(const json& value, const What& what, Wording wording = Wording::kMustBe) {
  if (!value.is_object()) record_detail::throw_wrong_kind(record_detail::text_of(what), "a map", value, wording);
  return value;
}

// `value`, which must be a list.
template <class What>
const json& as_list(const json& value, const What& what, Wording wording = Wording::kMustBe) {
  if (!value.is_array()) record_detail::throw_wrong_kind(record_detail::text_of(what), "a list", value, wording);
  return value;
}

// The text of `value`, which must be one.
template <class What>
const std::string& as_text(const json& value, const What& what, Wording wording = Wording::kMustBe) {
  if (!value.is_string()) record_detail::throw_wrong_kind(record_detail::text_of(what), "a text", value, wording);
  return value.get_ref<const std::string&>();
}

// The number `value` holds, which must be an integer or a floating-point
// number (a boolean is refused: it means the caller handed the wrong field).
template <class What>
double as_number(const json& value, const What& what, Wording wording = Wording::kMustBe) {
  if (!value.is_number()) record_detail::throw_wrong_kind(record_detail::text_of(what), "a number", value, wording);
  return value.get<double>();
}

// ---- Keys of a record. A record that is not a map has no keys.

// record[key], or nullptr when the key is missing.
inline const json* lookup(const json& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// record[key], or `fallback` when the key is missing (a null value is kept).
inline const json& value_or(const json& record, std::string_view key, const json& fallback) {
  auto it = record.find(key);
  return it == record.end() ? fallback : *it;
}
// A temporary fallback would be gone before the caller reads the result.
const json& value_or(const json& record, std::string_view key, json&& fallback) = delete;

// record[key]; core::KeyError "missing key '<key>' in <what>" when it is
// missing ("missing key '<key>'" when `what` is empty).
template <class What>
const json& required(const json& record, std::string_view key, const What& what) {
  auto it = record.find(key);
  if (it == record.end()) record_detail::throw_missing(key, record_detail::text_of(what));
  return *it;
}

// The text under `key`, which must be present (core::KeyError) and a text
// (core::TypeError "<what>: '<key>' must be a text, not <type>").
template <class What>
const std::string& required_text(const json& record, std::string_view key, const What& what) {
  const json& value = required(record, key, what);
  if (!value.is_string()) record_detail::throw_wrong_key_kind(record_detail::text_of(what), key, "a text", value);
  return value.get_ref<const std::string&>();
}

// The number under `key`, which must be present and a number.
template <class What>
double required_number(const json& record, std::string_view key, const What& what) {
  const json& value = required(record, key, what);
  if (!value.is_number()) record_detail::throw_wrong_key_kind(record_detail::text_of(what), key, "a number", value);
  return value.get<double>();
}

// The list under `key`, which must be present and a list.
template <class What>
const json& required_list(const json& record, std::string_view key, const What& what) {
  const json& value = required(record, key, what);
  if (!value.is_array()) record_detail::throw_wrong_key_kind(record_detail::text_of(what), key, "a list", value);
  return value;
}

// The list under `key`, or nullptr when the key is missing or null; any other
// kind is refused.
template <class What>
const json* list_or_none(const json& record, std::string_view key, const What& what) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return nullptr;
  if (!it->is_array()) record_detail::throw_wrong_key_kind(record_detail::text_of(what), key, "a list", *it);
  return &*it;
}

// The map under `key`, or an empty map when the key is missing; any other
// kind, null included, is refused.
template <class What>
const json& map_or_empty(const json& record, std::string_view key, const What& what) {
  auto it = record.find(key);
  if (it == record.end()) return empty_map();
  if (!it->is_object()) record_detail::throw_wrong_key_kind(record_detail::text_of(what), key, "a map", *it);
  return *it;
}

}  // namespace core
