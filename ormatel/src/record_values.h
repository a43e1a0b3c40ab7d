// Reading the values of a record handed to the store: presence, defaults and the
// kind each column accepts, all checked before anything is written. Messages
// name the operation and the key ("create_pattern: 'scope' must be text or
// null, not number").
#pragma once

#include <string>

#include "core/json.h"

namespace ormatel::detail {

// What a column accepts from a record.
enum class Kind {
  Text,    // text or null
  Number,  // integer, floating-point or null (not a boolean)
  Json,    // any JSON value, stored as its single-line text
};

// The value to bind for `key`: the record's value checked against `kind` (a
// Json value turned into its store text), `fallback` when the key is absent, or
// core::KeyError when it is absent and `fallback` is null. `what` names the
// record in messages ("the pattern given to create_pattern").
core::json column_value(const core::json& record, const char* key, Kind kind, const core::json* fallback,
                        const char* op, const char* what);

// The record's caller-given id: its text, or "" when absent, null or empty.
// Any other kind is refused with core::TypeError.
std::string given_id(const core::json& record, const char* key, const char* op);

// Throws core::TypeError unless `value` is text or null.
void check_text_or_null(const core::json& value, const char* key, const char* op);

// Throws core::TypeError unless `value` is a number or null.
void check_number_or_null(const core::json& value, const char* key, const char* op);

// Throws core::TypeError unless `value` is a list of texts and nulls.
void check_signal_refs(const core::json& value, const char* op);

}  // namespace ormatel::detail
