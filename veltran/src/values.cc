#include "values.h"

#include <exception>

#include "core/errors.h"
#include "core/numfmt.h"
#include "core/printable.h"
#include "workdir/event_time.h"

namespace veltran::values {

namespace {
const core::json& empty_map() {
  static const core::json m = core::json::object();
  return m;
}
}  // namespace

const core::json& get_or(const core::json& map, std::string_view key, const core::json& fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

const core::json& map_or_empty(const core::json& map, std::string_view key, const std::string& what) {
  auto it = map.find(key);
  if (it == map.end()) return empty_map();
  if (!it->is_object()) throw core::TypeError(what + " must be a map, not " + it->type_name());
  return *it;
}

const core::json& required(const core::json& map, std::string_view key, const std::string& what) {
  auto it = map.find(key);
  if (it == map.end()) throw core::KeyError(std::string(key), what);
  return *it;
}

const std::string& required_text(const core::json& map, std::string_view key, const std::string& what) {
  const core::json& value = required(map, key, what);
  if (!value.is_string()) {
    throw core::TypeError(what + ": '" + std::string(key) + "' must be a text, not " + value.type_name());
  }
  return value.get_ref<const std::string&>();
}

double required_number(const core::json& map, std::string_view key, const std::string& what) {
  const core::json& value = required(map, key, what);
  if (!value.is_number()) {
    throw core::TypeError(what + ": '" + std::string(key) + "' must be a number, not " + value.type_name());
  }
  return value.get<double>();
}

const core::json& required_list(const core::json& map, std::string_view key, const std::string& what) {
  const core::json& value = required(map, key, what);
  if (!value.is_array()) {
    throw core::TypeError(what + ": '" + std::string(key) + "' must be a list, not " + value.type_name());
  }
  return value;
}

const core::json* list_or_none(const core::json& map, std::string_view key, const std::string& what) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    throw core::TypeError(what + ": '" + std::string(key) + "' must be a list, not " + it->type_name());
  }
  return &*it;
}

core::json round_number(const core::json& value, int ndigits, const std::string& what) {
  if (value.is_number_integer()) return value;
  if (!value.is_number_float()) throw core::TypeError(what + " must be a number, not " + value.type_name());
  return core::round_to(value.get<double>(), ndigits);
}

std::string event_name(std::string_view key, const EventNames* names) {
  if (names != nullptr) {
    if (const std::string* name = names->find(key)) return *name;
  }
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "'" + text.
  std::string name = "event '";
  name += core::printable(key);
  name += '\'';
  return name;
}

core::json event_time(const core::json& event, const std::string& name) {
  try {
    return workdir::event_time(event);
  } catch (...) {
    std::rethrow_exception(core::with_context(std::current_exception(), name));
  }
}

std::string pair_key(std::string_view family, std::string_view metric) {
  std::string key = std::to_string(family.size());
  key += ':';
  key += family;
  key += metric;
  return key;
}

std::string_view text_or(const core::json& value, std::string_view other) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null()) return {};
  return other;
}

}  // namespace veltran::values
