// SHA-256 content hashes over the canonical JSON form.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace core {

// Lowercase hex SHA-256 of the bytes (64 digits).
std::string sha256_hex(std::string_view bytes);

// SHA-256 of to_canonical(value): all 64 digits.
std::string content_hash(const json& value);

// The first 16 digits of content_hash(value): the store's ids.
std::string content_hash16(const json& value);

}  // namespace core
