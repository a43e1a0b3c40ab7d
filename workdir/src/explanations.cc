#include "workdir/explanations.h"

#include "core/errors.h"
#include "core/parallel.h"
#include "core/record.h"
#include "workdir/record_rules.h"

namespace workdir {

void check_explanation(const core::json& explanation) { check_record(EXPLANATION_RULES, explanation); }

const core::JsonFilter& explanation_rule_keys() { return check_keys(EXPLANATION_RULES); }

core::json load_explanations(const std::filesystem::path& path, const core::JsonFilter& element) {
  // The same road as the phases that read the file: block by block, so the
  // whole text is never held beside the list.
  std::vector<std::vector<core::json>> pieces;
  core::json rest = core::read_list_in_pieces(
      path, &element, core::worker_count(), pieces,
      [](std::vector<core::json>& piece, std::size_t, core::json&& e) { piece.push_back(std::move(e)); });
  if (!rest.is_array()) return rest;
  std::size_t count = 0;
  for (const auto& piece : pieces) count += piece.size();
  core::json list = core::json::array();
  list.get_ref<core::json::array_t&>().reserve(count);
  for (auto& piece : pieces) {
    for (core::json& e : piece) list.push_back(std::move(e));
  }
  return list;
}

}  // namespace workdir
