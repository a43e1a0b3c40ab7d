// A map from text key to value that keeps the order in which keys were first
// stored, as the phase-5 records must, and finds a key through a hash index:
// an ordered JSON map searches linearly, which a run that looks up one event
// per signal cannot afford. A plain value; one thread per object.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/json.h"

namespace veltran {

template <typename T>
class KeyedMap {
 public:
  using Entry = std::pair<std::string, T>;

  KeyedMap() = default;
  // A copy indexes its own keys; a move carries the stored entries along in
  // place, index and all.
  KeyedMap(const KeyedMap& other) : entries_(other.entries_) { reindex(); }
  KeyedMap& operator=(const KeyedMap& other) {
    if (this != &other) *this = KeyedMap(other);
    return *this;
  }
  KeyedMap(KeyedMap&&) = default;
  KeyedMap& operator=(KeyedMap&&) = default;

  // Stores `value` under `key`; a key already present keeps its place and
  // takes the new value (the last one wins).
  void assign(std::string key, T value) {
    auto it = index_.find(std::string_view(key));
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    append(std::move(key), std::move(value));
  }

  // Stores `value` only when `key` is new (the first one wins); true when it
  // did.
  bool insert(std::string key, T value) {
    if (index_.count(std::string_view(key))) return false;
    append(std::move(key), std::move(value));
    return true;
  }

  // The value under `key`, or nullptr.
  const T* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // Entries in first-stored order.
  typename std::deque<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::deque<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void append(std::string key, T value) {
    entries_.emplace_back(std::move(key), std::move(value));
    index_.emplace(entries_.back().first, entries_.size() - 1);
  }
  void reindex() {
    index_.clear();
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }

  // A deque keeps its elements in place as it grows, so the index may view
  // the stored keys.
  std::deque<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t, Hash, std::equal_to<>> index_;
};

// Records by key: explanations and events.
using KeyedRecords = KeyedMap<core::json>;

// The records as one ordered JSON map.
core::json to_json(const KeyedRecords& records);

}  // namespace veltran
