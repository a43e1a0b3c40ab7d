#include "dravik/explanations.h"

#include "core/files.h"

namespace dravik {

core::json load_explanations(const std::filesystem::path& path, const core::JsonFilter& element) {
  const std::string text = core::read_file(path);
  // Only a list is filtered: a map or any other value is malformed, and the
  // caller must see it as it stands to say so.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '[') return core::parse_json(text, path.string());
  const core::JsonFilter list{{}, &element};
  return core::parse_json(text, path.string(), &list);
}

}  // namespace dravik
