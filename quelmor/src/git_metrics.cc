#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "core/record.h"
#include "quelmor/quelmor.h"
#include "workdir/event_rules.h"
#include "workdir/events.h"
#include "workdir/families.h"

namespace quelmor {
namespace {

// The git family's row of the family table: its signals' engine_id and
// source_type, the source_type that picks its events, its signal file.
constexpr const workdir::SignalFamily& kGitFamily = workdir::family("git");

// The first component of a path read as a POSIX path: split at "/" only, ""
// and "." components dropped, ".." kept; a leading "//" (exactly two slashes)
// is a root of its own, any other leading slash is "/".
std::string_view first_component(std::string_view path) {
  if (path.starts_with("//") && !path.starts_with("///")) return "//";
  if (path.starts_with("/")) return "/";
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") return part;
    pos = end + 1;
  }
  return "_root";
}

double share(std::size_t part, std::size_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

GitCommit Quelmor::_git_commit_input(const core::json& event) {
  // Messages say what is wrong; the runs put the event's file and id before them.
  if (!event.is_object()) throw core::TypeError(std::string("git event is ") + event.type_name() + ", not a map");
  const core::json& payload = core::as_map(core::required(event, "payload", "git event"), "payload of a git event");
  GitCommit commit;
  if (const core::json* files = core::lookup(payload, "files")) {
    // A text or a map would otherwise be taken apart into characters or keys.
    if (!files->is_array()) throw core::wrong_kind("payload.files", "a list of texts", *files);
    commit.paths.reserve(files->size());
    for (const core::json& f : *files) {
      if (!f.is_string()) {
        throw core::TypeError(std::string("payload.files holds ") + f.type_name() + ", not a text");
      }
      commit.paths.push_back(f.get<std::string>());
    }
    std::sort(commit.paths.begin(), commit.paths.end());
    commit.paths.erase(std::unique(commit.paths.begin(), commit.paths.end()), commit.paths.end());
  }
  if (const core::json* id = workdir::event_id(event)) commit.event_id = *id;
  return commit;
}

double Quelmor::_dispersion(std::span<const std::string> files) {
  if (files.empty()) return 0.0;
  // An ordered map fixes the order of the terms, so the sum does not depend
  // on hashing.
  std::map<std::string_view, std::size_t> buckets;
  for (const std::string& f : files) ++buckets[first_component(f)];
  double total = static_cast<double>(files.size());
  double entropy = 0.0;
  for (const auto& [name, count] : buckets) {
    double p = static_cast<double>(count) / total;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

std::vector<std::pair<std::string, std::string>> Quelmor::_cochange_pairs(std::span<const std::string> files) {
  std::vector<std::string> sorted(files.begin(), files.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<std::string, std::string>> pairs;
  if (sorted.size() >= 2) pairs.reserve(sorted.size() * (sorted.size() - 1) / 2);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = i + 1; j < sorted.size(); ++j) pairs.emplace_back(sorted[i], sorted[j]);
  }
  return pairs;
}

core::json Quelmor::_git_metrics(const core::json& event) {
  GitCommit commit = _git_commit_input(event);
  core::json metrics = core::json::object();
  metrics["files_touched"] = static_cast<std::int64_t>(commit.paths.size());
  metrics["dispersion"] = _dispersion(commit.paths);
  return metrics;
}

core::json& Quelmor::_git_extended_metrics(const core::json& event, core::json& metrics,
                                           const std::vector<GitWindowEntry>& window) {
  GitCommit commit = _git_commit_input(event);
  auto pairs = _cochange_pairs(commit.paths);

  std::unordered_set<std::string_view> recent_files;
  for (const GitWindowEntry& entry : window) recent_files.insert(entry.files.begin(), entry.files.end());
  std::size_t seen = 0;
  for (const std::string& p : commit.paths) seen += recent_files.count(p);
  metrics["change_locality"] = share(seen, commit.paths.size());

  double novelty = 1.0;
  if (!window.empty() && !pairs.empty()) {
    std::set<std::pair<std::string, std::string>> historical;
    for (const GitWindowEntry& entry : window) historical.insert(entry.pairs.begin(), entry.pairs.end());
    std::size_t unseen = 0;
    for (const auto& pair : pairs) unseen += historical.count(pair) == 0 ? 1 : 0;
    novelty = share(unseen, pairs.size());
  }
  metrics["cochange_novelty_ratio"] = novelty;
  return metrics;
}

std::vector<Signal> Quelmor::_git_signals(const std::vector<GitCommit>& commits) const {
  if (window_size_ < 0) throw core::Error("window_size must not be negative");
  // Paths are interned to ids and the window keeps use counts of its files and
  // pairs, updated as entries come and go; this gives the same unions as
  // rebuilding them from the window for every commit, at a fraction of the cost.
  struct Entry {
    std::vector<std::uint32_t> files;
    std::vector<std::uint64_t> pairs;
    std::int64_t files_touched;
    double dispersion;
    double locality;
    std::optional<double> novelty;
  };
  const std::size_t capacity = static_cast<std::size_t>(window_size_);
  std::unordered_map<std::string, std::uint32_t> ids;
  std::vector<std::uint32_t> file_uses;
  std::unordered_map<std::uint64_t, std::uint32_t> pair_uses;
  std::deque<Entry> window;
  std::vector<Signal> signals;
  // Each metric's window values, also kept sorted as the window slides.
  static constexpr std::array<const char*, 4> kGitMetrics = {"files_touched", "dispersion", "change_locality",
                                                              "cochange_novelty_ratio"};
  // At most one signal per metric and commit. Reserved whole, so the list is
  // never copied as it grows; pages never written are never touched.
  signals.reserve(kGitMetrics.size() * commits.size());
  auto value_of = [](std::size_t m, const Entry& e) -> std::optional<core::Number> {
    switch (m) {
      case 0: return core::Number::of_int(e.files_touched);
      case 1: return core::Number::of_float(e.dispersion);
      case 2: return core::Number::of_float(e.locality);
      default: return e.novelty ? std::optional(core::Number::of_float(*e.novelty)) : std::nullopt;
    }
  };
  std::array<SortedBaseline, 4> sorted;
  std::vector<core::Number> history;

  auto leave = [&](const Entry& e) {
    for (std::uint32_t f : e.files) --file_uses[f];
    for (std::uint64_t p : e.pairs) {
      auto it = pair_uses.find(p);
      if (--it->second == 0) pair_uses.erase(it);
    }
  };

  for (const GitCommit& commit : commits) {
    if (commit.error) std::rethrow_exception(commit.error);
    Entry entry;
    const std::size_t n = commit.paths.size();
    entry.files.reserve(n);
    for (const std::string& path : commit.paths) {
      auto [it, added] = ids.try_emplace(path, static_cast<std::uint32_t>(ids.size()));
      if (added) file_uses.push_back(0);
      entry.files.push_back(it->second);
    }
    entry.files_touched = static_cast<std::int64_t>(n);
    entry.dispersion = _dispersion(commit.paths);
    std::size_t seen = 0;
    for (std::uint32_t f : entry.files) seen += file_uses[f] > 0 ? 1 : 0;
    entry.locality = share(seen, n);
    if (n >= 2 && n <= MAX_PAIR_FILES) {
      // Paths are in ascending order, so (i, j) is always (smaller, larger).
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
          entry.pairs.push_back((std::uint64_t{entry.files[i]} << 32) | entry.files[j]);
        }
      }
      std::size_t unseen = 0;
      for (std::uint64_t p : entry.pairs) unseen += pair_uses.count(p) == 0 ? 1 : 0;
      entry.novelty = window.empty() ? 1.0 : share(unseen, entry.pairs.size());
    }

    if (min_baseline_ <= 0 || window.size() >= static_cast<std::size_t>(min_baseline_)) {
      std::optional<EventRef> event_ref;  // one copy for the commit's signals
      auto judge = [&](std::size_t m, const core::json& observed) {
        const SortedBaseline& base = sorted[m];
        std::span<const core::Number> values = base.sorted();
        // The window order matters only to a mix of kinds, which the git
        // metrics never give; kept for safety.
        if (base.non_finite_count() > 0 || (base.int_count() != 0 && base.int_count() != base.size())) {
          history.clear();
          for (const Entry& e : window) {
            if (auto v = value_of(m, e)) history.push_back(*v);
          }
          values = history;
        }
        if (min_baseline_ > 0 && values.size() < static_cast<std::size_t>(min_baseline_)) return;
        if (!commit.event_id) {
          if (commit.no_event_id) std::rethrow_exception(commit.no_event_id);
          throw core::KeyError("event_id", "judged git event");
        }
        if (!event_ref) event_ref = EventRef(*commit.event_id);
        signals.push_back(build_signal(kGitFamily.name, kGitFamily.source_type, kGitMetrics[m], window_size_, values,
                                       base, observed, window.size(), *event_ref));
      };
      judge(0, core::json(entry.files_touched));
      judge(1, core::json(entry.dispersion));
      judge(2, core::json(entry.locality));
      if (entry.novelty) judge(3, core::json(*entry.novelty));
    }

    if (capacity == 0) continue;
    if (window.size() == capacity) {
      leave(window.front());
      for (std::size_t m = 0; m < kGitMetrics.size(); ++m) {
        if (auto v = value_of(m, window.front())) sorted[m].remove_oldest(*v);
      }
      window.pop_front();
    }
    for (std::uint32_t f : entry.files) ++file_uses[f];
    for (std::uint64_t p : entry.pairs) ++pair_uses[p];
    for (std::size_t m = 0; m < kGitMetrics.size(); ++m) {
      if (auto v = value_of(m, entry)) sorted[m].add(*v);
    }
    window.push_back(std::move(entry));
  }
  return signals;
}

GitCommit git_commit_of(const std::filesystem::path& file, const core::json& event) {
  GitCommit commit;
  try {
    commit = Quelmor::_git_commit_input(event);
  } catch (...) {
    commit.error = core::with_context(std::current_exception(), workdir::event_context(file, event));
  }
  if (!commit.error && !commit.event_id) {
    commit.no_event_id = core::with_context(std::make_exception_ptr(core::KeyError("event_id", "judged git event")),
                                            workdir::event_context(file, event));
  }
  return commit;
}

std::vector<Signal> Quelmor::run_git() {
  std::vector<workdir::LoadedEvent> events =
      workdir::load_events(events_path_, std::nullopt, std::string(kGitFamily.source_type));
  std::vector<GitCommit> commits;
  commits.reserve(events.size());
  for (const workdir::LoadedEvent& e : events) commits.push_back(git_commit_of(e.file, e.event));
  events.clear();
  std::vector<Signal> signals = _git_signals(commits);
  _write_signals(kGitFamily.signal_file, signals);
  return signals;
}

}  // namespace quelmor
