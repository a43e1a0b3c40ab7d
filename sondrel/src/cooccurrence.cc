// Co-occurrence discovery: pairs of metrics of two families that deviate
// together on shared commits, or else in shared time windows.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/numfmt.h"
#include "core/record.h"
#include "core/truthy.h"
#include "discovery.h"
#include "log.h"
#include "sondrel/sondrel.h"
#include "workdir/signal_fields.h"

namespace sondrel {

namespace {

// The first this many shared observations give a candidate its references,
// from each side.
constexpr std::size_t kRefsPerSide = 10;

// One observation of a metric: at a commit (by the commit's rank in text
// order) or in a time bucket.
struct Observation {
  // Holds the CommitIds number of the commit until the ranking loop in _discover_cooccurrences
  // replaces it with the commit's rank in text order; for a time bucket it holds the bucket
  // number.
  std::int64_t key;
  AlignedEntry entry;
};

// The observations of one metric key, each list ascending by key with one
// entry per key once settled.
struct MetricSeries {
  // The views point into the signal list's texts, so a series lives no longer than that list.
  std::string_view family;
  std::string_view metric;
  std::vector<Observation> commits;
  std::vector<Observation> buckets;
};

struct ViewPairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const std::size_t h = std::hash<std::string_view>()(p.first);
    // Mixes the second hash into the first, so that (a, b) and (b, a) usually hash differently.
    return h ^ (std::hash<std::string_view>()(p.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

// Chooses which list of a series pair_test reads, and the alignment label and wording of the
// candidate.
enum class Pass { kCommit, kTemporal };

// The parameters read once per discovery call; confidence_full_at stays a Number for
// confidence_weight.
struct Settings {
  double threshold = 0.0;
  double min_support = 0.0;
  double min_correlation = 0.0;
  double min_lift = 0.0;
  core::Number confidence_full_at;
  std::string window_text;  // the window length as the description writes it
};

bool deviates(const AlignedEntry& e) { return e.direction != "unchanged"; }

// The latest entry per commit wins.
void settle_commits(std::vector<Observation>& obs) {
  // The stable sort keeps the input order within a key, so the last signal read for a commit
  // overwrites the earlier ones: keys 3(a), 1(b), 3(c) settle to 1(b), 3(c).
  std::stable_sort(obs.begin(), obs.end(), [](const Observation& a, const Observation& b) { return a.key < b.key; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < obs.size(); ++i) {
    if (out > 0 && obs[out - 1].key == obs[i].key)
      obs[out - 1] = obs[i];
    else
      obs[out++] = obs[i];
  }
  // Drops the tail left behind by the in-place compaction.
  obs.resize(out);
}

// Per bucket the entry of the largest absolute deviation wins, the earlier
// one on a tie.
void settle_buckets(std::vector<Observation>& obs) {
  std::stable_sort(obs.begin(), obs.end(), [](const Observation& a, const Observation& b) { return a.key < b.key; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < obs.size(); ++i) {
    if (out > 0 && obs[out - 1].key == obs[i].key) {
      // The strict > keeps the earlier entry on a tie.
      if (std::fabs(obs[i].entry.deviation.as_double()) > std::fabs(obs[out - 1].entry.deviation.as_double()))
        obs[out - 1] = obs[i];
    } else {
      obs[out++] = obs[i];
    }
  }
  obs.resize(out);
}

// Writes the lift to one decimal and again to two after "lift=", or else the weighted correlation
// to two decimals. The count given is of co-deviations out of n shared keys.
std::string description(const MetricSeries& s1, const MetricSeries& s2, Pass pass, bool by_lift,
                        double effective_correlation, double lift, std::size_t co_deviations, std::size_t n,
                        const Settings& cfg) {
  std::string d = "Signals ";
  d.append(s1.family).append(".").append(s1.metric).append(" and ");
  d.append(s2.family).append(".").append(s2.metric);
  if (by_lift)
    d.append(" co-deviate ").append(core::format_fixed(lift, 1)).append("x more than expected by chance across ");
  else
    d.append(" co-occur with correlation ").append(core::format_fixed(effective_correlation, 2)).append(" across ");
  d.append(std::to_string(co_deviations));
  if (pass == Pass::kCommit)
    d.append(" commit-aligned observations (of ").append(std::to_string(n)).append(" shared commits");
  else
    d.append(" temporally-aligned observations (of ")
        .append(std::to_string(n))
        .append(" shared ")
        .append(cfg.window_text)
        .append("h windows");
  if (by_lift) d.append(", lift=").append(core::format_fixed(lift, 2));
  d.append(").");
  return d;
}

// The pair test of two metrics over their observations of one pass: the
// candidate pattern when the pair is accepted.
std::optional<core::json> pair_test(const MetricSeries& s1, const MetricSeries& s2, Pass pass, const Settings& cfg) {
  // Two metrics of the same family are never paired.
  if (s1.family == s2.family) return std::nullopt;
  const std::vector<Observation>& map1 = pass == Pass::kCommit ? s1.commits : s1.buckets;
  const std::vector<Observation>& map2 = pass == Pass::kCommit ? s2.commits : s2.buckets;

  // The shared observations, ascending: both lists are sorted by key.
  std::vector<AlignedEntry> entries1, entries2;
  // A merge-join of two key-ascending lists. Settled lists hold each key once, so each shared key
  // yields one pair: keys [1, 3, 5] and [3, 4, 5] share 3 and 5.
  for (std::size_t i = 0, j = 0; i < map1.size() && j < map2.size();) {
    if (map1[i].key < map2[j].key) {
      ++i;
    } else if (map2[j].key < map1[i].key) {
      ++j;
    } else {
      entries1.push_back(map1[i++].entry);
      entries2.push_back(map2[j++].entry);
    }
  }
  const std::size_t n = entries1.size();
  // Too few shared observations reject the pair. The count is compared as a double because
  // min_support may be a real.
  if (static_cast<double>(n) < cfg.min_support) return std::nullopt;

  std::size_t co_deviations = 0, deviations1 = 0, deviations2 = 0;
  std::vector<core::Number> xs, ys;
  xs.reserve(n);
  ys.reserve(n);
  // xs and ys take every shared measure, deviating or not; only the counters look at the
  // direction.
  for (std::size_t k = 0; k < n; ++k) {
    const bool d1 = deviates(entries1[k]), d2 = deviates(entries2[k]);
    deviations1 += d1;
    deviations2 += d2;
    co_deviations += d1 && d2;
    xs.push_back(entries1[k].deviation);
    ys.push_back(entries2[k].deviation);
  }
  // The number of keys where both sides deviate must also reach min_support.
  if (static_cast<double>(co_deviations) < cfg.min_support) return std::nullopt;

  const double correlation = Sondrel::_pearson(xs, ys);
  // The weight uses the smaller full series length, not the shared count n.
  const double weight = confidence_weight(std::min(map1.size(), map2.size()), cfg.confidence_full_at);
  const double effective = correlation * weight;
  bool by_lift = false;
  double lift = 0.0;
  // The negated >= form also sends a NaN correlation to the lift test.
  if (!(std::fabs(effective) >= cfg.min_correlation)) {
    const double nn = static_cast<double>(n);
    // Lift is the joint deviation rate over the product of the two sides' rates. With n=10, 5 and
    // 4 deviations and 4 joint ones: 0.4 / (0.5 * 0.4) = 2.0.
    const double expected_rate = (static_cast<double>(deviations1) / nn) * (static_cast<double>(deviations2) / nn);
    const double observed_rate = static_cast<double>(co_deviations) / nn;
    lift = expected_rate > 0 ? observed_rate / expected_rate : 0.0;
    // A NaN lift fails this test as well.
    if (!(lift >= cfg.min_lift)) return std::nullopt;
    by_lift = true;
  }

  // The event references of the first up to ten shared keys from side 1, then the same keys from
  // side 2: n=4 gives 8 references, possibly repeated.
  core::json refs = core::json::array();
  const std::size_t first = std::min(n, kRefsPerSide);
  for (std::size_t k = 0; k < first; ++k) refs.push_back(*entries1[k].event_ref);
  for (std::size_t k = 0; k < first; ++k) refs.push_back(*entries2[k].event_ref);

  // The directions are judged over all shared entries, not only the co-deviating ones.
  const std::string_view dir1 = Sondrel::_predominant_direction(entries1, cfg.threshold);
  const std::string_view dir2 = Sondrel::_predominant_direction(entries2, cfg.threshold);
  CandidateValues v;
  v.components = {Component{std::string(s1.family), std::string(s1.metric), std::string(dir1)},
                  Component{std::string(s2.family), std::string(s2.metric), std::string(dir2)}};
  v.sources = {std::string(s1.family), std::string(s2.family)};
  v.metrics = {std::string(s1.metric), std::string(s2.metric)};
  v.alignment = pass == Pass::kCommit ? "commit_sha" : "temporal";
  v.description = description(s1, s2, pass, by_lift, effective, lift, co_deviations, n, cfg);
  // Values are rounded to four places. strength is null when the pair was accepted by correlation.
  // occurrence_count is the co-deviation count.
  v.correlation_strength = core::round_to(effective, 4);
  v.raw_correlation = core::round_to(correlation, 4);
  v.confidence_weight = core::round_to(weight, 4);
  v.strength_key = "lift";
  v.strength = by_lift ? core::json(core::round_to(lift, 4)) : core::json(nullptr);
  v.accepted_via = by_lift ? "lift" : "correlation";
  v.occurrence_count = static_cast<std::int64_t>(co_deviations);
  v.signal_refs = std::move(refs);
  return candidate_pattern(std::move(v));
}

// The bucket length in whole hours (a real is cut toward zero), checked when
// the first time is bucketed.
std::int64_t window_length(const core::Number& hours) {
  // An Int is used as given. A UInt above INT64_MAX is refused. A real is cut toward zero (24.9
  // gives 24), and the range test also refuses NaN and infinities, since comparisons with NaN are
  // false.
  if (hours.kind == core::Number::Kind::Int) return hours.i;
  if (hours.kind == core::Number::Kind::UInt) {
    if (hours.u > static_cast<std::uint64_t>(INT64_MAX))
      throw core::TypeError("temporal_window_hours is beyond the range of a window length");
    return static_cast<std::int64_t>(hours.u);
  }
  const double cut = std::trunc(hours.d);
  if (!(cut >= -9.2e18 && cut <= 9.2e18))
    throw core::TypeError("temporal_window_hours must be a finite number of hours");
  return static_cast<std::int64_t>(cut);
}

}  // namespace

std::vector<core::json> Sondrel::_discover_cooccurrences(const core::json& signals,
                                                         const workdir::RecordPlaces* places) {
  core::as_list(signals, "signals");
  Settings cfg;
  cfg.threshold = param_number(params_, "direction_threshold").as_double();
  cfg.min_support = param_number(params_, "min_support").as_double();
  cfg.min_correlation = param_number(params_, "min_correlation").as_double();
  // min_lift, confidence_full_at and temporal_window_hours fall back to 1.5, 30 and 24 when params
  // lack them.
  cfg.min_lift = param_number(params_, "min_lift", core::Number::of_float(1.5)).as_double();
  cfg.confidence_full_at = param_number(params_, "confidence_full_at", core::Number::of_int(30));
  const core::Number window_hours = param_number(params_, "temporal_window_hours", core::Number::of_int(24));
  // The description shows the parameter as written, while the buckets use its whole-hour cut.
  cfg.window_text = core::plain_text(params_.value("temporal_window_hours", core::json(24)));

  // Both indexes are built before any signal is looked at; they are held for the engine's life, so
  // these references stay valid.
  const EventIndex& commit_index = _build_commit_index();
  const EventIndex& temporal_index = _build_temporal_index();

  // Signals with a measure that statistics can use.
  struct Valid {
    const core::json* signal;
    const core::json* deviation;
    core::Number measure;
    std::size_t index;
  };
  std::vector<Valid> valid;
  valid.reserve(signals.size());
  std::size_t index = 0;
  // index counts every signal, skipped ones included, so errors name the element's place in the
  // input list.
  for (const core::json& signal : signals) {
    const core::json& deviation = workdir::signal_deviation(signal, index, places);
    if (auto measure = discovery_measure(deviation, index, places)) {
      valid.push_back({&signal, &deviation, *measure, index});
    }
    ++index;
  }
  // Logged only when at least one signal was skipped.
  if (valid.size() < signals.size()) {
    log_printf(spdlog::level::info, "Co-occurrence: skipped %d degenerate signals (of %d total)",
               signals.size() - valid.size(), signals.size());
  }

  // The observations of each metric, metric keys in the order of their first
  // commit and of their first bucket.
  static const core::json kNoRef = "";
  std::vector<MetricSeries> series;
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, ViewPairHash> series_of;
  std::vector<std::size_t> commit_order, bucket_order;
  CommitIds commits(commit_index);
  // Computed on the first bucketed time, so a bad temporal_window_hours throws only when some
  // signal has an event time.
  std::optional<std::int64_t> window;

  // The signals of one event follow each other: their look-ups are shared.
  const core::json* last_ref = nullptr;
  bool has_bucket = false;
  std::int64_t last_bucket = 0;
  for (const Valid& v : valid) {
    const core::json& event_ref = core::value_or(*v.signal, "event_ref", kNoRef);
    const std::string_view unit = workdir::deviation_unit(*v.deviation, v.index, places);
    const AlignedEntry entry{&event_ref, classify_direction(v.measure.as_double(), cfg.threshold, unit), v.measure};
    const std::string& family = workdir::signal_text(*v.signal, "engine_id", v.index, places);
    const std::string& metric = workdir::signal_text(*v.signal, "metric", v.index, places);

    const std::int64_t commit = commits.of(event_ref);
    // Consecutive signals with an equal event_ref reuse the bucket look-up. The commit look-up
    // above runs for every signal.
    if (last_ref == nullptr || *last_ref != event_ref) {
      last_ref = &event_ref;
      has_bucket = false;
      // A missing or falsy event time gives no bucket.
      if (auto t = temporal_index.find(event_ref); t != temporal_index.end() && core::truthy(t->second)) {
        if (!window) window = window_length(window_hours);
        if (auto bucket = _time_bucket(t->second.get_ref<const std::string&>(), *window)) {
          has_bucket = true;
          last_bucket = *bucket;
        }
      }
    }
    // A signal with neither a commit nor a bucket joins no series.
    if (commit < 0 && !has_bucket) continue;

    // Series take indexes in order of first appearance. commit_order and bucket_order record each
    // series' first commit and first bucket.
    auto [slot, added] = series_of.try_emplace({family, metric}, series.size());
    if (added) series.push_back(MetricSeries{family, metric, {}, {}});
    MetricSeries& s = series[slot->second];
    if (commit >= 0) {
      if (s.commits.empty()) commit_order.push_back(slot->second);
      s.commits.push_back({commit, entry});
    }
    if (has_bucket) {
      if (s.buckets.empty()) bucket_order.push_back(slot->second);
      s.buckets.push_back({last_bucket, entry});
    }
  }

  // Commits compare as texts: their numbers become ranks in that order.
  const std::vector<std::size_t> by_text = commits.in_text_order();
  // rank maps a commit number to its position in text order: texts 0:"c9", 1:"a1", 2:"b5" give
  // by_text [1, 2, 0] and ranks 2, 0, 1.
  std::vector<std::int64_t> rank(commits.size());
  for (std::size_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = static_cast<std::int64_t>(r);
  for (MetricSeries& s : series) {
    for (Observation& o : s.commits) o.key = rank[o.key];
    // Settling after renumbering makes each list ascend by rank.
    settle_commits(s.commits);
    settle_buckets(s.buckets);
  }

  std::vector<core::json> candidates;
  // Series pairs accepted in the commit pass, which the temporal pass then skips.
  std::set<std::pair<std::size_t, std::size_t>> discovered_pairs;
  // Keeps the series whose settled list for this pass reaches min_support, in that pass's order of
  // first appearance.
  auto active = [&](const std::vector<std::size_t>& order, Pass pass) {
    std::vector<std::size_t> keys;
    for (std::size_t k : order) {
      const std::size_t size = pass == Pass::kCommit ? series[k].commits.size() : series[k].buckets.size();
      if (static_cast<double>(size) >= cfg.min_support) keys.push_back(k);
    }
    return keys;
  };

  const std::vector<std::size_t> commit_metrics = active(commit_order, Pass::kCommit);
  // Each unordered pair is tested once, the earlier-seen series first.
  for (std::size_t a = 0; a < commit_metrics.size(); ++a) {
    for (std::size_t b = a + 1; b < commit_metrics.size(); ++b) {
      const std::size_t k1 = commit_metrics[a], k2 = commit_metrics[b];
      if (auto candidate = pair_test(series[k1], series[k2], Pass::kCommit, cfg)) {
        candidates.push_back(std::move(*candidate));
        discovered_pairs.emplace(k1, k2);
      }
    }
  }

  std::size_t temporal_count = 0;
  const std::vector<std::size_t> bucket_metrics = active(bucket_order, Pass::kTemporal);
  for (std::size_t a = 0; a < bucket_metrics.size(); ++a) {
    for (std::size_t b = a + 1; b < bucket_metrics.size(); ++b) {
      const std::size_t k1 = bucket_metrics[a], k2 = bucket_metrics[b];
      // Both orders are checked because the bucket order may list the two series the other way
      // round.
      if (discovered_pairs.count({k1, k2}) || discovered_pairs.count({k2, k1})) continue;
      if (auto candidate = pair_test(series[k1], series[k2], Pass::kTemporal, cfg)) {
        candidates.push_back(std::move(*candidate));
        ++temporal_count;
      }
    }
  }
  // Only the count from the temporal pass is logged.
  if (temporal_count >= 1)
    log_printf(spdlog::level::info, "Temporal alignment discovered %d additional candidate patterns", temporal_count);
  return candidates;
}

}  // namespace sondrel
