// Small readers of JSON values shared by the phase-5 steps: the rounding of a
// number as the reports show it, and the keys built from a (family, metric)
// pair. The keys of records are read through core/record.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace veltran::values {

// Fallbacks for core::value_or that outlive the call.
inline const core::json kNull = nullptr;
inline const core::json kFalse = false;

// Rounds a number to `ndigits` decimals as the reports show it: an integer
// stays the same integer, a floating-point number goes to the nearest double
// of its exactly rounded decimal value, ties to even. core::TypeError naming
// `what` for anything but a number.
core::json round_number(const core::json& value, int ndigits, const std::string& what);

// A path as a result gives it to callers, who print it: bytes of it that are
// not UTF-8 (from the name of the work directory) show as U+FFFD, as in the
// texts.
std::string path_text(const std::filesystem::path& path);

// One (family, metric) pair as a key, unambiguous whatever the texts hold.
std::string pair_key(std::string_view family, std::string_view metric);

// The text a key part or reference is read as: the text itself, "" for null.
// `other` is returned for any other kind.
std::string_view text_or(const core::json& value, std::string_view other);

}  // namespace veltran::values
