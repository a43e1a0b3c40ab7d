// Reading phase3/explanations.json back. Later phases look explanations up by
// a few keys only, and the file holds one explanation per signal (hundreds of
// megabytes on a large project), so the readers build just the keys a caller
// names and only check the rest.
#pragma once

#include <cstddef>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/json.h"
#include "core/json_list.h"
#include "workdir/record_lists.h"

namespace workdir {

// Checks `explanation` (a map) by every rule of EXPLANATION_RULES
// (workdir/record_rules.h): `signal_ref` a text or null, `engine_id` a text,
// `details` a map whose `metric` is a text, and `summary` a text, as phase 3
// writes them. Every phase checks every explanation so; a reader builds the
// keys through explanation_rule_keys(), so none is left out. Throws
// core::TypeError naming the key ("'summary' must be a text, not number");
// whoever knows where the explanation lies puts that before it.
void check_explanation(const core::json& explanation);

// The keys check_explanation reads (check_keys(EXPLANATION_RULES)), as the
// filter of an element: a reader that builds them checks each explanation as
// every phase does, phase 4 included, which would otherwise count a run on a
// file that phase 5 then refuses. Lives as long as the process.
const core::JsonFilter& explanation_rule_keys();

// record_visit for explanations.json: each element that is a map is also
// checked by check_explanation, its error named by the element
// (element_name), before it goes to visit(records, index, json&&). `file`
// must outlive the visit, which is called from several threads at once, each
// on pieces of its own.
template <typename Piece, typename Visit>
auto explanation_visit(const std::filesystem::path& file, Visit visit) {
  return checked_record_visit<Piece>(file, check_explanation, std::move(visit));
}

// Reads and parses the explanations file at `path`. When its value is a list,
// every element that is a map holds only the keys `element` keeps (nested
// filters as core::JsonFilter has them); any other value, and every element
// that is not a map, comes back whole, so the caller's own checks of the
// file's shape see what the file holds. Throws std::system_error naming the
// path when it cannot be read, core::ParseError when it is not JSON.
// Thread-safe.
core::json load_explanations(const std::filesystem::path& path, const core::JsonFilter& element);

// The reader of phases 4 and 5: the file at `path` read block by block on up
// to `workers` threads, holding neither its whole text nor its list. Each
// element, built under `element` when it is a map and whole otherwise, goes
// to visit(piece, index, json&&) as core::read_list_in_pieces hands it over;
// the caller checks the elements. False when nothing is at `path`, true
// when the file held a list. Throws as load_explanations, and core::TypeError
// for a value that is no list (check_list_value); a path that may not even be looked at, or that leads
// to something other than a regular file, is a std::system_error
// (core::regular_file_at). Thread-safe.
template <typename Piece, typename Visit>
bool read_explanations(const std::filesystem::path& path, const core::JsonFilter& element,
                       unsigned workers, std::vector<Piece>& pieces, Visit visit) {
  if (!core::regular_file_at(path)) return false;
  const core::json value = core::read_list_in_pieces(path, &element, workers, pieces, std::move(visit));
  check_list_value(path, value, "explanations");
  return true;
}

}  // namespace workdir
