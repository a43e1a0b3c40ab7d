// Parsing a large top-level JSON list on several threads. The list is cut into
// its element texts by a scan that knows only strings and brackets; the
// elements are parsed in pieces on the workers. Anything odd leaves the text to
// one whole parse on the caller's thread, which reports every error as the
// reader finds it, so a caller sees the same elements and the same errors
// either way.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/json.h"
#include "core/parallel.h"

namespace core {

// The element texts of a top-level list. Empty when the text is not plainly
// such a list (not a list, unbalanced, deeply nested, anything but blanks and
// one comma between elements) and for an empty list: the whole parse then
// tells what is wrong, or is as quick. Each element's own parse checks the
// rest.
std::vector<std::string_view> split_list(std::string_view text);

// The same cut made block by block: each call takes the text that follows
// what earlier calls consumed.
class ListSplitter {
 public:
  enum class Status { kMore, kDone, kOdd };

  // Appends to `elements` the complete element texts at the front of `text`
  // and sets `consumed` to the bytes they and their separators take; the
  // rest (a part of an element) must come again, at the front of the next
  // call's text. kDone once the list has closed and `last` says nothing
  // follows; kOdd as split_list would give nothing.
  Status next(std::string_view text, bool last, std::vector<std::string_view>& elements, std::size_t& consumed);

 private:
  enum class State { kStart, kElement, kClosed };
  State state_ = State::kStart;
};

// Where each piece of `elements` starts when they are cut into consecutive
// pieces of about `piece_bytes`, then elements.size(): piece p holds the
// elements from starts[p] to starts[p + 1].
std::vector<std::size_t> piece_starts(const std::vector<std::string_view>& elements, std::size_t piece_bytes);

// The text of one element of a list, as a reader of lists offers it to a
// visitor that can read an element by its text (below) before parsing it.
struct ElementText {
  std::string_view text;
};

// A visitor of the elements of a list made of two: one that reads an element
// by its text, one that takes it parsed.
template <typename... Visits>
struct EitherVisit : Visits... {
  using Visits::operator()...;
};
template <typename... Visits>
EitherVisit(Visits...) -> EitherVisit<Visits...>;

namespace detail {

// Whether `Visit` reads elements by their text: it takes
// visit(piece, index, ElementText) and says whether it took the element.
template <typename Visit, typename Piece>
inline constexpr bool kReadsText = std::is_invocable_r_v<bool, Visit&, Piece&, std::size_t, ElementText>;

// Parses `elements` in pieces of about `piece_bytes` on up to `workers`
// threads, appending the pieces to `pieces`, element k + `first` of the list
// to visit(piece, k + first, json&&). A visitor that reads elements by their
// text is offered each element's text first, and only an element it leaves
// is parsed. False when anything was odd.
template <typename Piece, typename Visit>
bool parse_pieces(const std::vector<std::string_view>& elements, std::size_t first, std::string_view source,
                  const JsonFilter* element, unsigned workers, std::vector<Piece>& pieces, Visit& visit,
                  std::size_t piece_bytes) {
  const std::vector<std::size_t> firsts = piece_starts(elements, piece_bytes);
  const std::size_t base = pieces.size();
  pieces.resize(base + firsts.size() - 1);
  std::atomic<bool> odd{false};
  for_each_index(firsts.size() - 1, workers, [&](std::size_t p) {
    try {
      if constexpr (kReadsText<Visit, Piece>) {
        for (std::size_t k = firsts[p]; k < firsts[p + 1]; ++k) {
          if (!visit(pieces[base + p], first + k, ElementText{elements[k]})) {
            visit(pieces[base + p], first + k, parse_json(elements[k], source, element));
          }
        }
        return;
      }
      // The piece's elements, with what stands between them, parsed as one
      // list of their own: one reader per piece, not per element.
      const char* begin = elements[firsts[p]].data();
      const char* end = elements[firsts[p + 1] - 1].data() + elements[firsts[p + 1] - 1].size();
      // A thread's pieces share one buffer: a fresh one for each would be
      // new pages for the system to hand over, piece after piece. It is
      // taken while in use, so a parse nested in a visit gets one of its own.
      thread_local std::string spare;
      std::string list = std::move(spare);
      list.clear();
      list.reserve(static_cast<std::size_t>(end - begin) + 2);
      list += '[';
      list.append(begin, end);
      list += ']';
      std::size_t k = firsts[p];
      const json rest = parse_json_elements(list, source, element, [&](json&& e) {
        if (k < firsts[p + 1]) visit(pieces[base + p], first + k, std::move(e));
        ++k;
      });
      if (k != firsts[p + 1] || !rest.is_array()) odd = true;
      spare = std::move(list);
    } catch (...) {
      odd = true;
    }
  });
  return !odd;
}

}  // namespace detail

// Parses `text` as parse_json_elements does, handing element k (built under
// `element`) to visit(piece, k, json&&), or its text first to a visitor that
// reads elements by their text (detail::kReadsText; the whole parse that
// anything odd leads to hands over parsed elements only): the elements of one
// piece in order on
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
  pieces.clear();
  if (!elements.empty() && detail::parse_pieces(elements, 0, source, element, workers, pieces, visit, piece_bytes)) {
    return json::array();
  }
  pieces.assign(1, Piece{});
  std::size_t k = 0;
  return parse_json_elements(text, source, element, [&](json&& e) { visit(pieces[0], k++, std::move(e)); });
}

// The same for the file at `path` (named in errors by its path), read in
// blocks of about `block_bytes` into one buffer: the whole text is never
// held unless something is odd. One worker parses each block as it is read,
// so it takes blocks of `piece_bytes` at most. Errors as read_file and
// parse_json_elements give them.
template <typename Piece, typename Visit>
json read_list_in_pieces(const std::filesystem::path& path, const JsonFilter* element, unsigned workers,
                         std::vector<Piece>& pieces, Visit visit, std::size_t block_bytes = 4 << 20,
                         std::size_t piece_bytes = 256 * 1024) {
  const std::string source = path.string();
  pieces.clear();
  if (workers <= 1) block_bytes = std::min(block_bytes, piece_bytes);
  {
    FileReader reader(path);
    ListSplitter splitter;
    // The unparsed text: what is left of the last block (a part of an
    // element) and the next block after it. Not zeroed before a read fills it.
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t size = 0;
    std::size_t first = 0;
    bool last = false;
    for (;;) {
      if (!last) {
        // One buffer serves every block: fresh memory costs a page fault per
        // page, more than the read itself. A file smaller than a block gets
        // a buffer of its size (and one byte to see its end), not a block's.
        // It grows only for an element longer than half of it, or a file
        // that grew since it was opened.
        if (capacity == 0) {
          const auto file_bytes = static_cast<std::size_t>(std::max<off_t>(reader.status().st_size, 0));
          capacity = std::min(block_bytes, file_bytes + 1);
          buffer.reset(new char[capacity]);
        } else if (size > capacity / 2) {
          capacity = std::max(block_bytes, 2 * size);
          std::unique_ptr<char[]> larger(new char[capacity]);
          if (size > 0) std::memcpy(larger.get(), buffer.get(), size);
          buffer = std::move(larger);
        }
        const std::size_t want = std::min(block_bytes, capacity - size);
        std::size_t got = 0;
        for (std::size_t n; got < want && (n = reader.read(buffer.get() + size + got, want - got)) > 0;) got += n;
        size += got;
        last = got < want;  // the reads stopped at the end of the file
      }
      std::vector<std::string_view> elements;
      std::size_t consumed = 0;
      const ListSplitter::Status status = splitter.next(std::string_view(buffer.get(), size), last, elements, consumed);
      if (status == ListSplitter::Status::kOdd) break;
      if (!elements.empty()) {
        if (!detail::parse_pieces(elements, first, source, element, workers, pieces, visit, piece_bytes)) break;
        first += elements.size();
      }
      if (status == ListSplitter::Status::kDone) return json::array();
      std::memmove(buffer.get(), buffer.get() + consumed, size - consumed);
      size -= consumed;
    }
  }
  const std::string text = read_file(path);
  pieces.assign(1, Piece{});
  std::size_t k = 0;
  return parse_json_elements(text, source, element, [&](json&& e) { visit(pieces[0], k++, std::move(e)); });
}

}  // namespace core
