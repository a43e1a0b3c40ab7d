// Whole-number option values, read one way by every command of this project
// (tavren's settings, tavren-gen's count and seed): decimal digits, so that
// "010" is ten and "0x10" or "1e3" no number at all, and a value outside its
// range is refused with the range named rather than wrapped or clamped. Any
// thread.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>

namespace tavren_cli {

// For an option whose value must be a whole number from `low` to `high`:
// decimal digits, after optional leading white space and a sign (a minus
// only before zero, since no range goes below 0). Any other value is refused
// with "'-1' is not a whole number from 0 to 2147483647"; an accepted one
// reaches the option as its plain digits, so CLI11's own conversion, which
// reads "010" as octal, never decides. Give it with Option::transform: what
// Option::check is given may not change the value.
CLI::Validator whole_number(std::uint64_t low, std::uint64_t high);

}  // namespace tavren_cli
