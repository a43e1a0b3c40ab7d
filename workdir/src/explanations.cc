#include "workdir/explanations.h"

#include "core/errors.h"
#include "core/parallel.h"
#include "core/record.h"

namespace workdir {

namespace {

// The text under `key` of `record`, when present; `what` names it.
void check_text(const core::json& record, const char* key, const char* what) {
  const core::json* value = core::lookup(record, key);
  if (value != nullptr) core::as_text(*value, what);
}

}  // namespace

void check_explanation(const core::json& explanation) {
  if (const core::json* ref = core::lookup(explanation, "signal_ref");
      ref != nullptr && !ref->is_string() && !ref->is_null()) {
    throw core::wrong_kind("'signal_ref'", "a text or null", *ref);
  }
  check_text(explanation, "engine_id", "'engine_id'");
  if (const core::json* details = core::lookup(explanation, "details")) {
    check_text(core::as_map(*details, "'details'"), "metric", "details.metric");
  }
  check_text(explanation, "summary", "'summary'");
}

const core::JsonFilter& explanation_rule_keys() {
  static const core::JsonFilter details{{{"metric", nullptr}}};
  static const core::JsonFilter keys{
      {{"signal_ref", nullptr}, {"engine_id", nullptr}, {"summary", nullptr}, {"details", &details}}};
  return keys;
}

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
