// Parsing a large top-level JSON list on several threads. The list is cut into
// its element texts by a scan that knows only strings and brackets; the
// elements are parsed in pieces on the workers. Anything odd leaves the text to
// one whole parse on the caller's thread, which reports every error as the
// reader finds it, so a caller sees the same elements and the same errors
// either way.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/parallel.h"

namespace core {

// The element texts of a top-level list. Empty when the text is not plainly
// such a list (not a list, unbalanced, deeply nested, anything but blanks and
// one comma between elements) and for an empty list: the whole parse then
// tells what is wrong, or is as quick. Each element's own parse checks the
// rest.
std::vector<std::string_view> split_list(std::string_view text);

// Parses `text` as parse_json_elements does, handing element k (built under
// `element`) to visit(piece, k, json&&): the elements of one piece in order on
// one thread, consecutive pieces of about `piece_bytes` each on up to
// `workers` threads. `pieces` is resized to the number of pieces, each
// value-initialised; when the parallel road meets anything odd, it is reset to
// one piece and the whole text is parsed in order into it (a ParseError then
// reaches the caller). Returns what parse_json_elements returns: an empty
// list, or the value when it is no list. `visit` must not throw; a caller
// keeps its own errors in its piece and reports the first in element order.
template <typename Piece, typename Visit>
json parse_list_in_pieces(std::string_view text, std::string_view source, const JsonFilter* element,
                          unsigned workers, std::vector<Piece>& pieces, Visit visit,
                          std::size_t piece_bytes = 256 * 1024) {
  const std::vector<std::string_view> elements = workers > 1 ? split_list(text) : std::vector<std::string_view>{};
  if (!elements.empty()) {
    std::vector<std::size_t> firsts{0};
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < elements.size(); ++k) {
      bytes += elements[k].size();
      if (bytes >= piece_bytes && k + 1 < elements.size()) {
        firsts.push_back(k + 1);
        bytes = 0;
      }
    }
    firsts.push_back(elements.size());
    pieces.assign(firsts.size() - 1, Piece{});
    std::atomic<bool> odd{false};
    for_each_index(pieces.size(), workers, [&](std::size_t p) {
      try {
        for (std::size_t k = firsts[p]; k < firsts[p + 1] && !odd.load(std::memory_order_relaxed); ++k) {
          visit(pieces[p], k, parse_json(elements[k], source, element));
        }
      } catch (...) {
        odd = true;
      }
    });
    if (!odd) return json::array();
  }
  pieces.assign(1, Piece{});
  std::size_t k = 0;
  return parse_json_elements(text, source, element, [&](json&& e) { visit(pieces[0], k++, std::move(e)); });
}

}  // namespace core
