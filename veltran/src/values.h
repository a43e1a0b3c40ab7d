// Small readers of JSON values shared by the phase-5 steps: the absent key
// read as a default, Python's rounding of a number, and the map a missing
// key stands for.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "veltran/keyed_records.h"

namespace veltran::values {

// Fallbacks for get_or that outlive the call.
inline const core::json kNull = nullptr;
inline const core::json kFalse = false;

// The value under `key`, or `fallback` when `map` has no such key.
const core::json& get_or(const core::json& map, std::string_view key, const core::json& fallback);
// A temporary fallback would be gone before the caller reads the result.
const core::json& get_or(const core::json& map, std::string_view key, core::json&& fallback) = delete;

// The map under `key`, or an empty map when absent; core::TypeError naming
// `what` when the value is not a map.
const core::json& map_or_empty(const core::json& map, std::string_view key, const std::string& what);

// The value under `key`, which must exist (core::KeyError naming `what`).
const core::json& required(const core::json& map, std::string_view key, const std::string& what);

// The text under `key`, which must exist (core::KeyError) and be a text
// (core::TypeError), both naming `what`.
const std::string& required_text(const core::json& map, std::string_view key, const std::string& what);

// The number under `key`, which must exist and be a number.
double required_number(const core::json& map, std::string_view key, const std::string& what);

// The list under `key`, which must exist and be a list.
const core::json& required_list(const core::json& map, std::string_view key, const std::string& what);

// The list under `key`, or nullptr when the key is absent or null;
// core::TypeError naming `what` for any other kind.
const core::json* list_or_none(const core::json& map, std::string_view key, const std::string& what);

// Rounds a number to `ndigits` decimals as the reports show it: an integer
// stays the same integer, a floating-point number goes to the nearest double
// of its exactly rounded decimal value, ties to even. core::TypeError naming
// `what` for anything but a number.
core::json round_number(const core::json& value, int ndigits, const std::string& what);

// How errors name the event stored under `key`: as `names` names it, else
// "event '<key>'".
std::string event_name(std::string_view key, const EventNames* names);

// The event-time rule of the event that errors call `name`; what the rule
// throws comes back with `name` before its message.
core::json event_time(const core::json& event, const std::string& name);

// One (family, metric) pair as a key, unambiguous whatever the texts hold.
std::string pair_key(std::string_view family, std::string_view metric);

// The text a key part or reference is read as: the text itself, "" for null.
// `other` is returned for any other kind.
std::string_view text_or(const core::json& value, std::string_view other);

}  // namespace veltran::values
