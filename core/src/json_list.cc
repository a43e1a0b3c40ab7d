#include "core/json_list.h"

namespace core {

std::vector<std::string_view> split_list(std::string_view text) {
  constexpr std::size_t kDeepest = 64;
  std::vector<std::string_view> elements;
  const std::size_t n = text.size();
  auto blank = [&](std::size_t i) {
    while (i < n && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
    return i;
  };
  std::size_t i = blank(0);
  if (i == n || text[i] != '[') return {};
  i = blank(i + 1);
  if (i < n && text[i] == ']') return {};  // an empty list: the whole parse is as quick
  for (;;) {
    const std::size_t start = i;
    std::size_t depth = 0;
    for (; i < n; ++i) {
      const char c = text[i];
      if (c == '"') {
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        if (i >= n) return {};
      } else if (c == '{' || c == '[') {
        if (++depth > kDeepest) return {};
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (i >= n || (text[i] != ',' && text[i] != ']')) return {};
    elements.push_back(text.substr(start, i - start));
    if (text[i] == ']') return blank(i + 1) == n ? elements : std::vector<std::string_view>{};
    ++i;
  }
}

}  // namespace core
