/*
 * Parses option text as a decimal whole number and wraps the parse in a CLI11 validator that
 * rewrites an accepted value to its plain digits, or returns a message naming the range.
 */
#include "whole_number.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavren_cli {

namespace {

// The value of `text` when it is such a number within [low, high].
std::optional<std::uint64_t> whole_number_value(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return std::nullopt;
  const bool negative = text[at] == '-';
  if (negative || text[at] == '+') ++at;
  if (at == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before value * 10 + digit would exceed UINT64_MAX: at value 1844674407370955161,
    // digits up to 5 pass and 6 fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // So "-0" is accepted as 0, while any other negative is refused.
  if (negative && value != 0) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

CLI::Validator whole_number(std::uint64_t low, std::uint64_t high) {
  const std::string range = std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [=](std::string& value) -> std::string {
        const std::optional<std::uint64_t> n = whole_number_value(value, low, high);
        if (!n) return "'" + value + "' is not a whole number from " + range;
        // For example, "+010" reaches the option as "10".
        value = std::to_string(*n);
        return {};
      },
      "");
}

}  // namespace tavren_cli
