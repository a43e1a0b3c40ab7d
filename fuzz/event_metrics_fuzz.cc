// One event file's bytes through the metrics of phase 2. The event is read as
// phase 2 reads it; every family's metric computation, the git inputs and the
// judging of each metric either give their values or fail with an error of
// this system (a parse, type or key error); a signal that is built writes the
// same text by the fast writer as by its JSON record, and that text reads
// back to itself. Anything else (another exception, a crash, a sanitizer
// report) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/number.h"
#include "quelmor/family_metrics.h"
#include "quelmor/quelmor.h"
#include "quelmor/robust_stats.h"
#include "workdir/events.h"
#include "finding.h"

namespace {

namespace fs = std::filesystem;
using core::json;

// Runs `step`; an error of this system ends it quietly, anything else escapes.
template <typename Step>
bool attempt(Step step) {
  try {
    step();
    return true;
  } catch (const core::Error&) {
    return false;
  }
}

// A signal of `metric` judged against a baseline of the event's own numbers,
// written both ways.
void judge(std::string_view family, std::string_view source_type, std::string_view metric, const json& observed,
           std::span<const core::Number> history, const json& event) {
  if (history.empty()) return;
  const quelmor::EventRef ref(event.contains("event_id") ? event["event_id"] : json(""));
  std::vector<quelmor::Signal> signals;
  const std::string_view name = quelmor::intern_text(metric);
  if (!attempt([&] {
        signals.push_back(quelmor::build_signal(family, source_type, name, 50, history, observed, history.size(), ref));
      })) {
    return;
  }
  quelmor::SortedBaseline sorted;
  for (const core::Number& n : history) sorted.add(n);
  quelmor::Signal again;
  attempt([&] {
    again = quelmor::build_signal(family, source_type, name, 50, history, sorted, observed, history.size(), ref);
  });
  signals.push_back(again);
  const std::string fast = quelmor::signals_text(signals);
  const std::string records = core::to_indented(quelmor::signals_json(signals));
  if (fast != records) finding("the signal file text differs from its records:\n" + fast + "\n" + records);
  if (core::to_indented(signals[0].to_json()) != core::to_indented(signals[1].to_json())) {
    finding("a signal judged against a sorted baseline differs from one judged against the plain one");
  }
  json back;
  if (!attempt([&] { back = core::parse_json(fast, "signals"); })) finding("a signal file text does not read");
  if (core::to_indented(back) != fast) finding("a signal file text reads back to another value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = "events/e.json";
  json event;
  if (!attempt([&] { event = workdir::parse_event_text(std::string_view(reinterpret_cast<const char*>(data), size), file); })) {
    return 0;
  }
  if (!event.is_object()) finding("an event that is not a map is read");
  workdir::event_context(file, event);
  attempt([&] { workdir::observed_at_key(event); });
  attempt([&] { workdir::event_matches(event, std::string("ci"), std::string("ci_run")); });

  // The nine families: each map holds only the family's metrics, in order.
  for (const quelmor::FamilyMetrics& spec : quelmor::kFamilyMetrics) {
    json metrics;
    if (!attempt([&] { metrics = spec.metric_fn(event); })) continue;
    if (!metrics.is_object()) finding(std::string(spec.family->name) + " metrics are not a map");
    std::size_t next = 0;
    std::vector<core::Number> numbers;
    for (auto it = metrics.begin(); it != metrics.end(); ++it) {
      while (next < spec.metrics.size() && spec.metrics[next] != it.key()) ++next;
      if (next == spec.metrics.size()) {
        finding(std::string(spec.family->name) + " gives an unnamed or misordered metric " + it.key());
      }
      if (it->is_null()) continue;
      attempt([&] { numbers.push_back(quelmor::metric_number(*it, "observed", it.key())); });
    }
    for (auto it = metrics.begin(); it != metrics.end(); ++it) {
      if (!it->is_null()) judge(spec.family->name, spec.family->source_type, it.key(), *it, numbers, event);
    }
  }

  // The git family: its metrics, its inputs, and the extended metrics against
  // a window of the same commit.
  json git;
  if (attempt([&] { git = quelmor::Quelmor::_git_metrics(event); })) {
    const quelmor::GitCommit commit = quelmor::git_commit_of(file, event);
    if (!commit.error) {
      quelmor::GitWindowEntry entry;
      entry.files = commit.paths;
      if (commit.paths.size() <= quelmor::MAX_PAIR_FILES) {
        entry.pairs = quelmor::Quelmor::_cochange_pairs(commit.paths);
        entry.metrics = git;
        const std::vector<quelmor::GitWindowEntry> window{entry};
        json extended = git;
        attempt([&] { quelmor::Quelmor::_git_extended_metrics(event, extended, window); });
      }
      quelmor::Quelmor::_dispersion(commit.paths);
    }
    std::vector<core::Number> numbers;
    for (auto it = git.begin(); it != git.end(); ++it) {
      attempt([&] { numbers.push_back(quelmor::metric_number(*it, "observed", it.key())); });
    }
    for (auto it = git.begin(); it != git.end(); ++it) judge("git", "git_commit", it.key(), *it, numbers, event);
  }
  return 0;
}
