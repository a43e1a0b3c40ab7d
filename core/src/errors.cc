#include "core/errors.h"

namespace core {

namespace {
std::string key_message(const std::string& key, const std::string& context) {
  std::string m = "missing key '" + key + "'";
  if (!context.empty()) m += " in " + context;
  return m;
}
}  // namespace

KeyError::KeyError(const std::string& key, const std::string& context)
    : Error(key_message(key, context)), key_(key) {}

}  // namespace core
