// Reading the values of a record handed to the store: presence, defaults and
// the kind each column accepts, all checked before anything is written. What a
// column accepts is what a read of the row takes (schema.h's stored_kind and
// writable()), so that no write leaves a row that every later read refuses.
// Messages name the operation and the key ("create_pattern: 'scope' must be a
// text, not number").
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace ormatel::detail {

// The value to bind for column `key` of `table`: the record's value under
// `key` checked against the column (a value of a JSON column turned into its
// store text), `fallback` when the key is absent, or core::KeyError when it
// is absent and `fallback` is null. `what` names the record in messages ("the
// pattern given to create_pattern").
core::json column_value(const core::json& record, std::string_view table, const char* key,
                        const core::json* fallback, const char* op, const char* what);

// Throws core::TypeError unless a write may hand `value` to column `column`
// of `table`.
void check_column(const core::json& value, std::string_view table, const char* column, const char* op);

// The record's caller-given id: its text, or "" when absent, null or empty.
// Any other kind is refused with core::TypeError.
std::string given_id(const core::json& record, std::string_view table, const char* key, const char* op);

// Throws core::TypeError unless `value` is a list of event references, each
// a text or null (a null one is linked to nothing).
void check_signal_refs(const core::json& value, const char* op);

}  // namespace ormatel::detail
