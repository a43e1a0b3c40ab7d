// A map from text key to JSON record that keeps the order in which keys were
// first stored, as the phase-5 records must, and finds a key through a hash
// index: an ordered JSON map searches linearly, which a run that looks up one
// event per signal cannot afford. A plain value; one thread per object.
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

class KeyedRecords {
 public:
  using Entry = std::pair<std::string, core::json>;

  KeyedRecords() = default;
  // A copy indexes its own keys; a move carries the stored entries along in
  // place, index and all.
  KeyedRecords(const KeyedRecords& other);
  KeyedRecords& operator=(const KeyedRecords& other);
  KeyedRecords(KeyedRecords&&) = default;
  KeyedRecords& operator=(KeyedRecords&&) = default;

  // Stores `value` under `key`; a key already present keeps its place and
  // takes the new value (the last one wins).
  void assign(std::string key, core::json value);

  // Stores `value` only when `key` is new (the first one wins); true when it
  // did.
  bool insert(std::string key, core::json value);

  // The record under `key`, or nullptr.
  const core::json* find(std::string_view key) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // Entries in first-stored order.
  std::deque<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::deque<Entry>::const_iterator end() const { return entries_.end(); }

  // The records as one ordered JSON map.
  core::json to_json() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // A deque keeps its elements in place as it grows, so the index may view
  // the stored keys.
  std::deque<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace veltran
