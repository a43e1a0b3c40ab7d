/*
 * Builds the messages and exceptions raised when a JSON record holds a value of the wrong kind,
 * lacks a key or holds text that is not valid UTF-8. The record_detail functions only throw what
 * wrong_kind and key_name build.
 */
#include "core/record.h"

#include "core/printable.h"

namespace core {

// An article phrase for the "is …" wording; kinds not listed fall to the default.
const char* kind_words(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a text";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "a map";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating-point number";
    default: return "an unknown value";
  }
}

TypeError wrong_kind(std::string_view what, std::string_view wanted, const json& value, Wording wording) {
  // Two wordings: kMustBe gives "what must be wanted, not <type name>", the other "what is <kind
  // words>, not wanted". With what "port", wanted "an integer" and a string value, the latter
  // reads "port is a text, not an integer".
  if (wording == Wording::kMustBe) return wrong_kind(what, wanted, value.type_name());
  std::string message(what);
  message += " is ";
  message += kind_words(value);
  message += ", not ";
  message += wanted;
  return TypeError(message);
}

TypeError wrong_kind(std::string_view what, std::string_view wanted, const char* type_name) {
  std::string message(what);
  message += " must be ";
  message += wanted;
  message += ", not ";
  message += type_name;
  return TypeError(message);
}

std::string strict_text_refusal(std::string_view what, std::string_view text) {
  // npos means valid text, so the empty result means nothing to refuse.
  const std::size_t bad = utf8_error_offset(text);
  if (bad == std::string::npos) return {};
  // The text goes through printable so the bad bytes show as \xHH; the offset is the byte position
  // of the first bad sequence.
  return std::string(what) + " holds '" + printable(text) + "', a text that is not valid UTF-8 at offset " +
         std::to_string(bad);
}

// what "event" with key "id" gives "event: 'id'".
std::string key_name(std::string_view what, std::string_view key) {
  std::string name(what);
  name += ": '";
  name += key;
  name += '\'';
  return name;
}

const json& empty_map() {
  // A function-local static built once on first call and kept until exit, so the reference
  // returned never dangles.
  static const json kEmpty = json::object();
  return kEmpty;
}

namespace record_detail {

void throw_wrong_kind(std::string_view what, std::string_view wanted, const json& value, Wording wording) {
  throw wrong_kind(what, wanted, value, wording);
}

void throw_wrong_key_kind(std::string_view what, std::string_view key, std::string_view wanted,
                          const json& value) {
  // The key, labelled as key_name shapes it, becomes the subject of the message.
  throw wrong_kind(key_name(what, key), wanted, value);
}

void throw_missing(std::string_view key, std::string_view what) {
  throw KeyError(std::string(key), std::string(what));
}

}  // namespace record_detail

}  // namespace core
