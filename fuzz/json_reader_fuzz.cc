// The JSON reader on any bytes. Whatever it reads must write back to text
// that reads to the same value; a filtered read and a read of a list element
// by element fail exactly when the whole read fails, with the same message,
// and give the same values; the cut of a list into element texts (whole or
// block by block) and its parse in pieces give the whole read's elements, and
// a text that is no list is never cut into elements that all read.
// Anything else is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/json_list.h"
#include "finding.h"

namespace {

using core::json;

// Reads `text` with `read`, giving the value and "" or an empty value and the
// ParseError's message. Any other exception escapes: a finding.
template <typename Read>
std::pair<json, std::string> attempt(Read read) {
  try {
    return {read(), ""};
  } catch (const core::ParseError& e) {
    return {json(), e.what()};
  }
}

void same(const std::string& a, const std::string& b, const char* what) {
  if (a != b) finding(std::string(what) + ":\n  " + a + "\n  " + b);
}

// The filters a reader of each phase uses: some keys kept, the rest checked.
const core::JsonFilter kInner{{{"b", nullptr}}};
const core::JsonFilter kSome{{{"event_id", nullptr}, {"a", &kInner}, {"payload", &kInner}}};
const core::JsonFilter kSomeElements{{{"a", nullptr}}, &kSome};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = attempt([&] { return core::parse_json(text, "f.json"); });
  const json& whole = read.first;
  const std::string& error = read.second;

  // What is read writes back to the same value, in every form.
  if (error.empty()) {
    const std::string indented = core::to_indented(whole);
    const auto [again, again_error] = attempt([&] { return core::parse_json(indented, "indented"); });
    same(again_error, "", "the indented form does not read back");
    same(core::to_indented(again), indented, "the indented form reads back to another value");
    const std::string canonical = core::to_canonical(whole);
    const auto [from_canonical, canonical_error] = attempt([&] { return core::parse_json(canonical, "canonical"); });
    same(canonical_error, "", "the canonical form does not read back");
    same(core::to_canonical(from_canonical), canonical, "the canonical form reads back to another value");
    const auto [from_store, store_error] = attempt([&] { return core::parse_json(core::to_store(whole), "store"); });
    same(store_error, "", "the store form does not read back");
    same(core::to_indented(from_store), indented, "the store form reads back to another value");
  }

  // A filter changes what is built, never whether or how a text fails.
  const auto [filtered, filtered_error] = attempt([&] { return core::parse_json(text, "f.json", &kSomeElements); });
  same(filtered_error, error, "a filtered read fails otherwise");

  // Element by element: the same elements, the same failure.
  std::vector<json> handed;
  const auto [rest, elements_error] = attempt(
      [&] { return core::parse_json_elements(text, "f.json", nullptr, [&](json&& e) { handed.push_back(e); }); });
  same(elements_error, error, "a read element by element fails otherwise");
  if (error.empty()) {
    if (whole.is_array()) {
      same(core::to_indented(json(handed)), core::to_indented(whole), "elements handed differ");
      same(core::to_indented(rest), "[]", "a list read element by element comes back non-empty");
    } else {
      same(core::to_indented(rest), core::to_indented(whole), "a value that is no list comes back otherwise");
    }
  }

  // The cut of a list into element texts: each cut element reads as the
  // whole read's element, and the block-by-block cut gives the same cut.
  const std::vector<std::string_view> cut = core::split_list(text);
  if (!cut.empty()) {
    // The cut knows only strings and brackets: of a text that reads to no
    // list, some element must fail its own read, which sends the readers to
    // the whole parse.
    const bool list = error.empty() && whole.is_array();
    if (list && cut.size() != whole.size()) finding("the cut has another number of elements");
    bool all_read = true;
    for (std::size_t i = 0; i < cut.size(); ++i) {
      const auto [element, element_error] = attempt([&] { return core::parse_json(cut[i], "element"); });
      if (!list) {
        all_read = all_read && element_error.empty();
        continue;
      }
      same(element_error, "", "a cut element does not read");
      same(core::to_indented(element), core::to_indented(whole[i]), "a cut element reads otherwise");
    }
    if (!list && all_read) finding("a text that reads to no list is cut into elements that all read");
    const std::size_t block = 1 + (size > 0 ? data[0] % 16 : 0);
    core::ListSplitter splitter;
    std::vector<std::string_view> blockwise;
    std::string pending;
    std::size_t at = 0;
    std::deque<std::string> keep;  // the texts the views of `blockwise` point into; never moved
    for (;;) {
      const std::size_t take = std::min(block, size - at);
      pending.append(text.substr(at, take));
      at += take;
      const bool last = at == size;
      std::vector<std::string_view> got;
      std::size_t consumed = 0;
      keep.push_back(pending);
      const auto status = splitter.next(keep.back(), last, got, consumed);
      if (status == core::ListSplitter::Status::kOdd) finding("the block-by-block cut is odd where the whole cut is not");
      blockwise.insert(blockwise.end(), got.begin(), got.end());
      pending.erase(0, consumed);
      if (status == core::ListSplitter::Status::kDone) break;
      if (last) finding("the block-by-block cut does not end");
    }
    if (blockwise.size() != cut.size()) finding("the block-by-block cut has another number of elements");
    for (std::size_t i = 0; i < cut.size(); ++i) same(std::string(blockwise[i]), std::string(cut[i]), "cut texts differ");
  }

  // Parsed in pieces on two workers: the whole read's elements, or its error.
  std::vector<std::vector<json>> pieces;
  const auto [piece_rest, pieces_error] = attempt([&] {
    return core::parse_list_in_pieces(
        text, "f.json", nullptr, 2, pieces,
        [](std::vector<json>& piece, std::size_t, json&& e) { piece.push_back(std::move(e)); }, 8);
  });
  same(pieces_error, error, "a read in pieces fails otherwise");
  if (error.empty() && whole.is_array()) {
    json all = json::array();
    for (auto& piece : pieces) {
      for (json& e : piece) all.push_back(std::move(e));
    }
    same(core::to_indented(all), core::to_indented(whole), "the pieces hold other elements");
  }
  return 0;
}
