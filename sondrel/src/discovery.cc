/*
 * Helpers for the discovery operations: they turn a signal's deviation map into a usable measure,
 * read numeric parameters, compute a capped confidence weight, number commits and build the
 * candidate pattern record. CommitIds looks each event reference up in the commit index, gives
 * each distinct commit a number in the order first met, and can later list those numbers sorted by
 * commit value.
 */
#include "discovery.h"

#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/errors.h"
#include "core/truthy.h"
#include "workdir/signal_fields.h"

namespace sondrel {

std::optional<core::Number> discovery_measure(const core::json& deviation, std::size_t index,
                                              const workdir::RecordPlaces* places) {
  // Degeneracy is checked first, so a degenerate map yields nullopt even when its measure is a
  // valid number.
  if (auto degenerate = deviation.find("degenerate"); degenerate != deviation.end() && core::truthy(*degenerate))
    return std::nullopt;
  auto measure = deviation.find("measure");
  if (measure == deviation.end() || measure->is_null()) return std::nullopt;
  const core::Number value = workdir::signal_measure(*measure, index, places);
  // Only Float values are checked here; other kinds pass unchanged.
  if (value.kind == core::Number::Kind::Float && !std::isfinite(value.d)) return std::nullopt;
  return value;
}

core::Number param_number(const core::json& params, const char* key) {
  return core::Number::from_json(params.at(key), key);
}

core::Number param_number(const core::json& params, const char* key, core::Number fallback) {
  auto it = params.find(key);
  return it == params.end() ? fallback : core::Number::from_json(*it, key);
}

double confidence_weight(std::size_t count, const core::Number& full_at) {
  const double divisor = full_at.as_double();
  if (divisor == 0.0) throw core::Error("confidence_full_at must not be 0: the confidence weight divides by it");
  // For example, count 5 with full_at 10 gives 0.5, and count 30 gives 3.0, capped to 1.0.
  return std::min(1.0, static_cast<double>(count) / divisor);
}

std::int64_t CommitIds::of(const core::json& event_ref) {
  // Compares JSON values, so an equal reference stored elsewhere also hits the cache; last_ref_
  // keeps the address of the caller's JSON.
  if (last_ref_ != nullptr && *last_ref_ == event_ref) return last_;
  last_ref_ = &event_ref;
  last_ = -1;
  auto found = index_.find(event_ref);
  if (found == index_.end() || !core::truthy(found->second)) return last_;
  // The keys hash and compare the commit values, so two events with equal commits share one
  // number; a new number is the size of commits_ before the push.
  auto [at, added] = numbers_.try_emplace(&found->second, commits_.size());
  if (added) commits_.push_back(&found->second);
  last_ = static_cast<std::int64_t>(at->second);
  return last_;
}

std::vector<std::size_t> CommitIds::in_text_order() const {
  std::vector<std::size_t> order(commits_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return *commits_[a] < *commits_[b]; });
  return order;
}

core::json candidate_pattern(CandidateValues v) {
  auto sorted = [](std::pair<std::string, std::string> two) {
    // For example, ("b", "a") is stored as ["a", "b"].
    if (two.second < two.first) std::swap(two.first, two.second);
    return core::json::array({std::move(two.first), std::move(two.second)});
  };
  core::json record = core::json::object();
  record["fingerprint"] = compute_fingerprint({v.components.first, v.components.second});
  record["scope"] = "local";
  record["discovery_method"] = "statistical";
  record["alignment"] = v.alignment;
  record["pattern_type"] = "co_occurrence";
  record["sources"] = sorted(std::move(v.sources));
  record["metrics"] = sorted(std::move(v.metrics));
  record["description_statistical"] = std::move(v.description);
  record["correlation_strength"] = v.correlation_strength;
  record["raw_correlation"] = v.raw_correlation;
  record["confidence_weight"] = v.confidence_weight;
  record[v.strength_key] = std::move(v.strength);
  record["accepted_via"] = v.accepted_via;
  record["occurrence_count"] = v.occurrence_count;
  record["signal_refs"] = std::move(v.signal_refs);
  // The clock is read twice, so first_seen and last_seen may differ slightly.
  record["first_seen"] = core::now_text();
  record["last_seen"] = core::now_text();
  record["confidence_tier"] = "statistical";
  record["confidence_status"] = "emerging";
  return record;
}

}  // namespace sondrel
