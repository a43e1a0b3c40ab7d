/*
 * Loads the explanations file at `path` through core's list reader, passing `element` along.
 */
#include "dravik/explanations.h"

namespace dravik {

core::json load_explanations(const std::filesystem::path& path, const core::JsonFilter& element) {
  return core::read_json_list_file(path, element);
}

}  // namespace dravik
