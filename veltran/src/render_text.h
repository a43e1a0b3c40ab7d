// Pieces shared by the texts of an advisory and the verification report: the
// cleaning of fields from outside, the joining of lines, the reading of a
// change's centre and direction, the risk words, and the counting of the
// evidence lists.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/printable.h"

namespace veltran::render {

// A field from outside shown on one line of a text. Scopes, event times,
// family and metric keys, descriptions, commit messages, paths and
// identifiers are written by whoever controls the analysed repository, the
// knowledge base or an earlier advisory; the texts reach terminals, chats and
// an assistant that reads them as instructions. So each field stays on its
// line and reads in its visible order (core::one_line; the JSON files keep a
// lone surrogate's escape).
using core::one_line;

// The lines joined by single line feeds, nothing after the last.
std::string join_lines(const std::vector<std::string>& lines);

// `what` for the i-th (from 1) element of a list: "change 2 of the advisory".
std::string nth(std::string_view element, std::size_t index, std::string_view of);

// A change entry as named in errors: "change git/files_touched" when it
// carries both keys as texts, else "change".
std::string change_name(const core::json& change);

// normal.median when normal.mad (0 when absent) is above 0, otherwise
// normal.mean: the spread of the baseline decides, not the presence of a
// median.
const core::json& centre(const core::json& change, const std::string& what);

// "up" when the change's deviation_stddev is above 0, otherwise "down".
const char* direction(const core::json& change, const std::string& what);

// The `label` of tavren::friendly::risk_level for a signed deviation, as
// text.
std::string risk_label(const core::json& deviation);

// Its `description`, which must be a text, in lower case.
std::string risk_description(const core::json& deviation);

// One line per match worth showing: tavren::friendly::friendly_pattern of
// each match that _dedup_and_limit_patterns keeps of `patterns` with `limit`,
// in its order, through one_line (a description may hold several lines).
std::vector<std::string> pattern_lines(const core::json& patterns, std::size_t limit);

// One list of the Evidence Package and the word its count is shown with.
struct CountWord {
  const char* key;
  const char* word;
};

// "3 commits, 2 failing tests": the length of each list of `evidence` that is
// present and not empty followed by its word, joined by ", "; empty when no
// list counts.
std::string evidence_counts(const core::json& evidence, std::span<const CountWord> parts);

// The advisory's `evidence`, or an empty map when it has none.
const core::json& evidence_of(const core::json& advisory);

// The number of changes of an earlier advisory, 0 when it has no `changes`;
// core::TypeError when `changes` is there but no list (null included).
std::size_t change_count(const core::json& advisory, const std::string& what);

// The previous changes that the current run left out because users have
// accepted them since: the diff's `accepted` list (tavren::history), empty
// when the diff has none; core::TypeError when it is there but no list.
const core::json& accepted_since(const core::json& diff);

// The previous changes that a verification counts towards resolution: all
// `total_before` of them but the accepted_since ones, never fewer than none.
std::size_t counted_changes(std::size_t total_before, const core::json& diff);

}  // namespace veltran::render
