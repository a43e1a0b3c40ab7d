// SHA-256 content hashes over the canonical JSON form.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/json.h"

namespace core {

using Sha256 = std::array<unsigned char, 32>;

// SHA-256 of the bytes.
Sha256 sha256(std::string_view bytes);

// Appends the digest as 64 lowercase hex digits.
void append_hex(std::string& out, const Sha256& digest);

// Lowercase hex SHA-256 of the bytes (64 digits).
std::string sha256_hex(std::string_view bytes);

// SHA-256 of to_canonical(value): all 64 digits.
std::string content_hash(const json& value);

// The first 16 digits of content_hash(value): the store's ids.
std::string content_hash16(const json& value);

}  // namespace core
