// Pieces shared by the two discovery operations: which signals take part,
// their parameters, and the candidate pattern record they both return.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/number.h"
#include "sondrel/fingerprint.h"
#include "sondrel/sondrel.h"
#include "workdir/record_lists.h"

namespace sondrel {

// The measure a signal gives discovery, from its deviation map: nullopt when
// the map marks it degenerate or its measure is missing, null, NaN or
// infinite (no statistic has a value for those). Throws core::TypeError,
// naming signal `index` of the list that `places` places, when the measure is
// neither a number nor null.
std::optional<core::Number> discovery_measure(const core::json& deviation, std::size_t index,
                                              const workdir::RecordPlaces* places);

// The parameter `key` of `params` (always present in an engine's table), or
// `fallback` when a table lacks it. Throws core::TypeError naming the key when
// the value is not a number.
core::Number param_number(const core::json& params, const char* key);
core::Number param_number(const core::json& params, const char* key, core::Number fallback);

// count / full_at, at most 1.0: the weight of a finding made on `count`
// observations. Throws core::Error when full_at is 0.
double confidence_weight(std::size_t count, const core::Number& full_at);

// The commits of event references, through the commit index, numbered from
// 0 in the order first met. Views the index; one call of a discovery
// operation owns one.
class CommitIds {
 public:
  explicit CommitIds(const EventIndex& index) : index_(index) {}

  // The number of the commit of `event_ref`, or -1 when it has none. The
  // signals of one event follow each other, so a reference equal to the last
  // one asked for is answered without a look-up.
  std::int64_t of(const core::json& event_ref);

  std::size_t size() const { return commits_.size(); }
  // The numbers in the text order of their commits.
  std::vector<std::size_t> in_text_order() const;

 private:
  struct ValueHash {
    std::size_t operator()(const core::json* v) const { return std::hash<core::json>()(*v); }
  };
  struct ValueEqual {
    bool operator()(const core::json* a, const core::json* b) const { return *a == *b; }
  };

  const EventIndex& index_;
  std::vector<const core::json*> commits_;  // by number, viewing the index
  std::unordered_map<const core::json*, std::size_t, ValueHash, ValueEqual> numbers_;
  const core::json* last_ref_ = nullptr;
  std::int64_t last_ = -1;
};

// What differs between candidates; the record adds the constant keys.
struct CandidateValues {
  std::pair<Component, Component> components;  // fingerprinted
  std::pair<std::string, std::string> sources;  // stored sorted
  std::pair<std::string, std::string> metrics;  // stored sorted
  std::string_view alignment;
  std::string description;
  double correlation_strength = 0.0;
  double raw_correlation = 0.0;
  double confidence_weight = 0.0;
  const char* strength_key = "lift";  // the twelfth key: "lift" or "effect_size"
  core::json strength;
  std::string_view accepted_via;
  std::int64_t occurrence_count = 0;
  core::json signal_refs;
};

// The candidate pattern: its 19 keys in their order, first_seen and
// last_seen from two readings of the clock.
core::json candidate_pattern(CandidateValues values);

}  // namespace sondrel
