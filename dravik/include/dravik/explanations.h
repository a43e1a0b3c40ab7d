// Reading phase3/explanations.json back. Later phases look explanations up by
// a few keys only, and the file holds one explanation per signal (hundreds of
// megabytes on a large project), so the reader builds just the keys a caller
// names and only checks the rest.
#pragma once

#include <filesystem>

#include "core/json.h"

namespace dravik {

// Reads and parses the explanations file at `path`. When its value is a list,
// every element that is a map holds only the keys `element` keeps (nested
// filters as core::JsonFilter has them); any other value, and every element
// that is not a map, comes back whole, so the caller's own checks of the
// file's shape see what the file holds. Throws std::system_error naming the
// path when it cannot be read, core::ParseError when it is not JSON.
// Thread-safe.
core::json load_explanations(const std::filesystem::path& path, const core::JsonFilter& element);

}  // namespace dravik
