// Presence-based discovery: git metrics that shift on the commits where
// another family's events are present.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/numfmt.h"
#include "core/record.h"
#include "core/stats.h"
#include "core/truthy.h"
#include "discovery.h"
#include "log.h"
#include "sondrel/sondrel.h"
#include "workdir/signal_fields.h"

namespace sondrel {

namespace {

// A candidate names at most this many event references.
constexpr std::size_t kMaxRefs = 20;

// A family's commits with a usable signal (by commit id), in the order of
// the family's first usable signal.
struct FamilyCommits {
  std::string_view family;
  std::vector<char> has;  // by commit id
};

// A git metric's latest value per commit (by commit id).
struct GitMetric {
  std::string_view metric;
  std::vector<std::optional<core::Number>> value;
};

template <typename T>
void grow(std::vector<T>& by_commit, std::size_t commits) {
  if (by_commit.size() < commits) by_commit.resize(commits);
}

std::string description(std::string_view family, std::string_view metric, std::string_view direction, double d,
                        std::size_t nt, std::size_t nc) {
  std::string text = "When ";
  text.append(family).append(" events occur, git.").append(metric).append(" is systematically ").append(direction);
  text.append(" (effect size d=").append(core::format_fixed(d, 2));
  text.append(", treated=").append(std::to_string(nt)).append(", control=").append(std::to_string(nc)).append(").");
  return text;
}

}  // namespace

std::vector<core::json> Sondrel::_discover_presence_patterns(const core::json& signals,
                                                             const workdir::RecordPlaces* places) {
  core::as_list(signals, "signals");
  const double min_support = param_number(params_, "min_support").as_double();
  const double min_effect_size = param_number(params_, "min_effect_size", core::Number::of_float(0.3)).as_double();
  const EventIndex& commit_index = _build_commit_index();

  // Gather the usable signals (not degenerate, a measure statistics can use,
  // and a commit), and every signal's commit for the references of a
  // candidate. Commits get ids in the order first met.
  static const core::json kNoRef = "";
  CommitIds commits(commit_index);
  std::vector<std::int64_t> commit_of_signal(signals.size(), -1);
  std::vector<FamilyCommits> families;
  std::unordered_map<std::string_view, std::size_t> family_slot;
  std::vector<GitMetric> git_metrics;
  std::unordered_map<std::string_view, std::size_t> git_slot;
  std::size_t index = 0;
  for (const core::json& signal : signals) {
    const std::size_t at = index++;
    const std::optional<core::Number> measure =
        discovery_measure(workdir::signal_deviation(signal, at, places), at, places);
    const core::json& event_ref = core::value_or(signal, "event_ref", kNoRef);
    commit_of_signal[at] = commits.of(event_ref);
    if (!measure || commit_of_signal[at] < 0) continue;

    const auto commit = static_cast<std::size_t>(commit_of_signal[at]);
    const std::string& family = workdir::signal_text(signal, "engine_id", at, places);
    const std::string& metric = workdir::signal_text(signal, "metric", at, places);
    auto [slot, added] = family_slot.try_emplace(family, families.size());
    if (added) families.push_back({family, {}});
    grow(families[slot->second].has, commits.size());
    families[slot->second].has[commit] = 1;
    if (family == "git") {
      auto [mslot, madded] = git_slot.try_emplace(metric, git_metrics.size());
      if (madded) git_metrics.push_back({metric, {}});
      grow(git_metrics[mslot->second].value, commits.size());
      git_metrics[mslot->second].value[commit] = *measure;
    }
  }
  for (FamilyCommits& f : families) grow(f.has, commits.size());
  for (GitMetric& m : git_metrics) grow(m.value, commits.size());

  std::vector<core::json> candidates;
  auto git = family_slot.find("git");
  if (git == family_slot.end()) return candidates;
  const std::vector<char>& git_commits = families[git->second].has;

  // Commits in text order, for the references.
  const std::vector<std::size_t> by_text = commits.in_text_order();
  // The references of each commit's signals, in signal order, as far as a
  // candidate can need them.
  std::vector<std::vector<const core::json*>> refs_of_commit(commits.size());
  index = 0;
  for (const core::json& signal : signals) {
    const std::int64_t c = commit_of_signal[index++];
    if (c < 0 || refs_of_commit[c].size() == kMaxRefs) continue;
    refs_of_commit[c].push_back(&signal.at("event_ref"));
  }

  const double min_control = std::max(min_support, 30.0);
  std::vector<core::Number> treated_vals, control_vals;
  for (const FamilyCommits& f : families) {
    if (f.family == "git") continue;
    std::size_t treated = 0, control = 0;
    for (std::size_t c = 0; c < commits.size(); ++c) {
      if (!git_commits[c]) continue;
      (f.has[c] ? treated : control) += 1;
    }
    if (static_cast<double>(treated) < min_support || static_cast<double>(control) < min_control) continue;

    // The same references for every metric of the family: the treated
    // commits in text order, each commit's signals in list order.
    core::json refs = core::json::array();
    for (std::size_t c : by_text) {
      if (refs.size() == kMaxRefs) break;
      if (!git_commits[c] || !f.has[c]) continue;
      for (const core::json* ref : refs_of_commit[c]) {
        if (refs.size() == kMaxRefs) break;
        refs.push_back(*ref);
      }
    }

    for (const GitMetric& m : git_metrics) {
      treated_vals.clear();
      control_vals.clear();
      for (std::size_t c = 0; c < commits.size(); ++c) {
        if (!git_commits[c] || !m.value[c]) continue;
        (f.has[c] ? treated_vals : control_vals).push_back(*m.value[c]);
      }
      const std::size_t nt = treated_vals.size(), nc = control_vals.size();
      if (static_cast<double>(nt) < min_support || static_cast<double>(nc) < min_support) continue;

      // Exact means and spreads, so that no result depends on the order of
      // the values and equal values have no spread at all.
      const core::MeanPstdev t = core::exact_mean_pstdev(treated_vals);
      const core::MeanPstdev k = core::exact_mean_pstdev(control_vals);
      if (t.pstdev == 0.0 && k.pstdev == 0.0) continue;
      const double pooled = std::sqrt((std::pow(t.pstdev, 2) * static_cast<double>(nt) +
                                       std::pow(k.pstdev, 2) * static_cast<double>(nc)) /
                                      static_cast<double>(nt + nc));
      if (pooled == 0.0) continue;
      const double d = (t.mean.as_double() - k.mean.as_double()) / pooled;
      if (std::fabs(d) < min_effect_size) continue;
      const std::string_view direction = d > 0 ? "increased" : "decreased";

      CandidateValues v;
      v.components = {Component{"git", std::string(m.metric), std::string(direction)},
                      Component{std::string(f.family), "_presence", "increased"}};
      v.sources = {"git", std::string(f.family)};
      v.metrics = {std::string(m.metric), std::string(f.family) + "_presence"};
      v.alignment = "presence";
      v.description = description(f.family, m.metric, direction, d, nt, nc);
      v.correlation_strength = core::round_to(d, 4);
      v.raw_correlation = v.correlation_strength;
      v.confidence_weight =
          confidence_weight(std::min(nt, nc), param_number(params_, "confidence_full_at", core::Number::of_int(30)));
      v.strength_key = "effect_size";
      v.strength = v.correlation_strength;
      v.accepted_via = "presence";
      v.occurrence_count = static_cast<std::int64_t>(nt);
      v.signal_refs = refs;
      candidates.push_back(candidate_pattern(std::move(v)));
    }
  }
  if (!candidates.empty())
    log_printf(spdlog::level::info, "Presence-based discovery found %d candidate patterns", candidates.size());
  return candidates;
}

}  // namespace sondrel
