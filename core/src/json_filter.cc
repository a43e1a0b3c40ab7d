// Filters joined from the fragments of several rules. Kept apart from the
// reader: the parser's code is sensitive to what else its file holds.
#include <algorithm>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace core {

JoinedFilter::JoinedFilter(std::initializer_list<const JsonFilter*> parts) : root_(join(parts)) {}

const JsonFilter* JoinedFilter::join(const std::vector<const JsonFilter*>& parts) {
  if (parts.size() == 1) return parts.front();
  JsonFilter& joined = nodes_.emplace_back();
  // Each key with what the parts keep of its value, in the order first named.
  struct Kept {
    std::string_view key;
    bool whole = false;
    std::vector<const JsonFilter*> parts;
  };
  std::vector<Kept> keys;
  bool whole_elements = false;
  std::vector<const JsonFilter*> elements;
  for (const JsonFilter* part : parts) {
    for (const auto& [key, child] : part->keep) {
      auto at = std::find_if(keys.begin(), keys.end(), [&key = key](const Kept& k) { return k.key == key; });
      if (at == keys.end()) at = keys.insert(keys.end(), Kept{key, false, {}});
      if (child == nullptr) {
        at->whole = true;
      } else {
        at->parts.push_back(child);
      }
    }
    if (part->elements == nullptr) {
      whole_elements = true;
    } else {
      elements.push_back(part->elements);
    }
  }
  for (const Kept& k : keys) joined.keep.emplace_back(k.key, k.whole ? nullptr : join(k.parts));
  joined.elements = whole_elements ? nullptr : join(elements);
  // A value is left unbuilt only where no part builds it.
  joined.unbuilt = parts.front()->unbuilt;
  for (const JsonFilter* part : parts) joined.unbuilt &= part->unbuilt;
  return &joined;
}

JsonKinds kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return kNullKind;
    case json::value_t::boolean: return kBooleanKind;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return kIntegerKind;
    case json::value_t::number_float: return kFloatKind;
    case json::value_t::string: return kTextKind;
    case json::value_t::array: return kListKind;
    case json::value_t::object: return kMapKind;
    default: return 0;
  }
}

void trim_to(json& value, const JsonFilter& filter) {
  if (value.is_array()) {
    if (filter.elements != nullptr) {
      for (json& element : value) trim_to(element, *filter.elements);
    }
    return;
  }
  if (!value.is_object()) return;
  auto& map = value.get_ref<json::object_t&>();
  for (auto it = map.begin(); it != map.end();) {
    const std::string& key = it->first;
    auto at = std::find_if(filter.keep.begin(), filter.keep.end(), [&key](const auto& k) { return k.first == key; });
    if (at == filter.keep.end()) {
      it = map.erase(it);
      continue;
    }
    if (at->second != nullptr) trim_to(it->second, *at->second);
    ++it;
  }
}

}  // namespace core
