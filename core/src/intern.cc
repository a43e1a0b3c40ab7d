#include "core/intern.h"

#include <mutex>
#include <string>
#include <unordered_set>

namespace core {

std::string_view intern_text(std::string_view text) {
  // Nodes of an unordered_set never move, so the views stay valid.
  static std::mutex mu;
  static auto* texts = new std::unordered_set<std::string>;
  std::lock_guard lock(mu);
  return *texts->emplace(text).first;
}

}  // namespace core
