#include "veltran/keyed_records.h"

namespace veltran {

KeyedRecords::KeyedRecords(const KeyedRecords& other) : entries_(other.entries_) {
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

KeyedRecords& KeyedRecords::operator=(const KeyedRecords& other) {
  if (this != &other) *this = KeyedRecords(other);
  return *this;
}

void KeyedRecords::assign(std::string key, core::json value) {
  auto it = index_.find(std::string_view(key));
  if (it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  index_.emplace(entries_.back().first, entries_.size() - 1);
}

bool KeyedRecords::insert(std::string key, core::json value) {
  if (index_.count(std::string_view(key))) return false;
  entries_.emplace_back(std::move(key), std::move(value));
  index_.emplace(entries_.back().first, entries_.size() - 1);
  return true;
}

const core::json* KeyedRecords::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

core::json KeyedRecords::to_json() const {
  core::json out = core::json::object();
  for (const Entry& e : entries_) out[e.first] = e.second;
  return out;
}

}  // namespace veltran
