// Reading phase3/explanations.json back. Later phases look explanations up by
// a few keys only, and the file holds one explanation per signal (hundreds of
// megabytes on a large project), so the reader builds just the keys a caller
// names and only checks the rest.
#pragma once

#include <filesystem>
#include <vector>

#include "core/json.h"
#include "core/json_list.h"

namespace dravik {

// Reads and parses the explanations file at `path`. When its value is a list,
// every element that is a map holds only the keys `element` keeps (nested
// filters as core::JsonFilter has them); any other value, and every element
// that is not a map, comes back whole, so the caller's own checks of the
// file's shape see what the file holds. Throws std::system_error naming the
// path when it cannot be read, core::ParseError when it is not JSON.
// Thread-safe.
core::json load_explanations(const std::filesystem::path& path, const core::JsonFilter& element);

// The same file read block by block on up to `workers` threads, holding
// neither its whole text nor its list: each element, built under `element`
// when the file holds a list, goes to visit(piece, index, element) as
// core::read_list_in_pieces hands it over, and the value comes back only when
// it is no list (an empty list otherwise). Errors as load_explanations.
template <typename Piece, typename Visit>
core::json load_explanations_in_pieces(const std::filesystem::path& path, const core::JsonFilter& element,
                                       unsigned workers, std::vector<Piece>& pieces, Visit visit) {
  return core::read_list_in_pieces(path, &element, workers, pieces, visit);
}

}  // namespace dravik
