#include "core/json_list.h"

#include <cstring>

namespace core {

namespace {

constexpr std::size_t kDeepest = 64;

enum class Scan { kComplete, kIncomplete, kOdd };

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
  return i;
}

// Scans the element that begins at `i`. kComplete leaves `i` at the ',' or
// ']' that ends it; kIncomplete when the text ends first.
Scan scan_element(std::string_view text, std::size_t& i) {
  const std::size_t n = text.size();
  std::size_t depth = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      // The closing quote is the next one not escaped: one preceded by an
      // even run of backslashes. memchr finds candidates quickly.
      for (;;) {
        const void* q = std::memchr(text.data() + i + 1, '"', n - i - 1);
        if (q == nullptr) return Scan::kIncomplete;
        i = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
        std::size_t slashes = 0;
        while (text[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (c == '{' || c == '[') {
      if (++depth > kDeepest) return Scan::kOdd;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return c == ']' ? Scan::kComplete : Scan::kOdd;
      --depth;
    } else if (c == ',' && depth == 0) {
      return Scan::kComplete;
    }
  }
  return Scan::kIncomplete;
}

}  // namespace

std::vector<std::string_view> split_list(std::string_view text) {
  std::vector<std::string_view> elements;
  std::size_t consumed = 0;
  ListSplitter splitter;
  if (splitter.next(text, true, elements, consumed) != ListSplitter::Status::kDone) return {};
  return elements;
}

std::vector<std::size_t> piece_starts(const std::vector<std::string_view>& elements, std::size_t piece_bytes) {
  std::vector<std::size_t> starts{0};
  std::size_t bytes = 0;
  for (std::size_t k = 0; k < elements.size(); ++k) {
    bytes += elements[k].size();
    if (bytes >= piece_bytes && k + 1 < elements.size()) {
      starts.push_back(k + 1);
      bytes = 0;
    }
  }
  starts.push_back(elements.size());
  return starts;
}

ListSplitter::Status ListSplitter::next(std::string_view text, bool last, std::vector<std::string_view>& elements,
                                        std::size_t& consumed) {
  const std::size_t n = text.size();
  const Status more = last ? Status::kOdd : Status::kMore;
  std::size_t i = skip_blanks(text, 0);
  consumed = i;
  if (state_ == State::kStart) {
    if (i == n) return more;
    if (text[i] != '[') return Status::kOdd;
    i = skip_blanks(text, i + 1);
    // An empty list: the whole parse is as quick.
    if (i < n && text[i] == ']') return Status::kOdd;
    state_ = State::kElement;
    consumed = i;
  }
  while (state_ == State::kElement) {
    i = skip_blanks(text, i);
    consumed = i;
    if (i == n) return more;
    const std::size_t start = i;
    const Scan scan = scan_element(text, i);
    if (scan == Scan::kOdd) return Status::kOdd;
    if (scan == Scan::kIncomplete) return more;
    elements.push_back(text.substr(start, i - start));
    if (text[i] == ']') state_ = State::kClosed;
    consumed = ++i;
  }
  // Only blanks may follow the list.
  i = skip_blanks(text, i);
  if (i != n) return Status::kOdd;
  consumed = n;
  return last ? Status::kDone : Status::kMore;
}

}  // namespace core
