// One read of events/ for the runs of several families. Every family run would
// read and parse every file again; here each file is parsed once and each event
// is cut down at once to what its families need, and each family's run then
// replays its own run over those digests: the same load error, the same order,
// the same errors at the same points, the same signal file.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "quelmor/family_metrics.h"
#include "quelmor/quelmor.h"

namespace quelmor {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kGit = 0;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// What one event file leaves for the runs of the families it belongs to. An
// event belongs to at most one non-git family (by `source_family`) and,
// independently, to git (by `source_type`).
struct Digest {
  std::exception_ptr load_error;          // unreadable, not JSON or not a map
  std::size_t family = kNone;             // its non-git family index, when kept
  bool git = false;                       // a git event, when git is kept
  std::optional<core::json> observed_at;  // as stored; the order key
  std::optional<core::json> event_id;     // as stored
  core::json metrics;                     // the non-git family's metric map...
  std::exception_ptr metric_error;        // ...or the error computing it
  GitCommit commit;                       // the git run's input...
  std::exception_ptr git_error;           // ...or the error building it
};

// What the runs read of an event: its selection and order keys, its id and
// the payload keys some family's metrics or the git run look at. Everything
// else (package lists, reports, attestations) is checked by the reader but
// never built.
const core::JsonFilter kPayloadFilter{{
    {"files", nullptr},     {"timing", nullptr},    {"conclusion", nullptr},    {"status", nullptr},
    {"summary", nullptr},   {"execution", nullptr}, {"line_rate", nullptr},     {"branch_rate", nullptr},
    {"snapshot", nullptr},  {"ecosystem", nullptr}, {"structure", nullptr},     {"diff", nullptr},
    {"is_prerelease", nullptr}, {"asset_count", nullptr}, {"stats", nullptr}, {"is_unhandled", nullptr},
    {"findings", nullptr},
}};
const core::JsonFilter kEventFilter{{
    {"event_id", nullptr},
    {"source_family", nullptr},
    {"source_type", nullptr},
    {"observed_at", nullptr},
    {"payload", &kPayloadFilter},
}};

// The key under which a replayed event carries the position of its digest;
// the emitter reads nothing but `event_id` of an event.
constexpr const char* kDigestKey = "digest";

}  // namespace

class Quelmor::EventPass {
 public:
  unsigned families = 0;
  std::vector<fs::path> files;
  std::vector<Digest> digests;  // one per file, in file-name order
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{kNone};
};

Quelmor::EventPass* Quelmor::_start_pass(unsigned families) const {
  auto* pass = new EventPass;
  try {
    pass->families = families;
    pass->files = list_event_files(events_path_);
    pass->digests.resize(pass->files.size());
  } catch (...) {
    delete pass;
    throw;
  }
  return pass;
}

void Quelmor::_end_pass(EventPass* pass) { delete pass; }

bool Quelmor::_pass_step(EventPass& pass) {
  const std::size_t i = pass.next.fetch_add(1, std::memory_order_relaxed);
  // Files after a failed one need no reading: every run stops at the failure.
  if (i >= pass.files.size() || i > pass.first_failure.load(std::memory_order_relaxed)) return false;
  Digest& d = pass.digests[i];
  core::json event;
  try {
    event = read_event_file(pass.files[i], &kEventFilter);
  } catch (...) {
    d.load_error = std::current_exception();
    std::size_t seen = pass.first_failure.load(std::memory_order_relaxed);
    while (i < seen && !pass.first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
    return true;
  }

  auto family_of = event.find("source_family");
  if (family_of != event.end() && family_of->is_string()) {
    const FamilySpec* spec = find_family(family_of->get_ref<const std::string&>());
    if (spec != nullptr) {
      std::size_t index = static_cast<std::size_t>(spec - kFamilySpecs.data()) + 1;
      if ((pass.families >> index) & 1u) d.family = index;
    }
  }
  d.git = ((pass.families >> kGit) & 1u) && event_matches(event, std::nullopt, std::string("git"));
  if (d.family == kNone && !d.git) return true;

  if (auto it = event.find("observed_at"); it != event.end()) d.observed_at = std::move(*it);
  if (auto it = event.find("event_id"); it != event.end()) d.event_id = *it;
  if (d.family != kNone) {
    try {
      d.metrics = kFamilySpecs[d.family - 1].metric_fn(event);
    } catch (...) {
      d.metric_error = std::current_exception();
    }
  }
  if (d.git) {
    try {
      d.commit = _git_commit_input(event);
    } catch (...) {
      d.git_error = std::current_exception();
    }
  }
  return true;
}

std::vector<Signal> Quelmor::_run_family(std::size_t index, const EventPass& pass) const {
  if (index >= kAllFamilies || !((pass.families >> index) & 1u)) {
    throw std::logic_error("family " + std::to_string(index) + " was not kept by this pass");
  }

  // The load: the first bad file ends it, whatever the family.
  std::vector<const Digest*> members;
  for (const Digest& d : pass.digests) {
    if (d.load_error) std::rethrow_exception(d.load_error);
    if (index == kGit ? d.git : d.family == index) members.push_back(&d);
  }

  // The order, by the loader's own key rule: the first event (in file order)
  // whose key is not a text fails with the loader's error.
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const Digest* d : members) {
    if (!d->observed_at) {
      keys.emplace_back();
    } else if (d->observed_at->is_string()) {
      keys.push_back(d->observed_at->get_ref<const std::string&>());
    } else {
      core::json probe = core::json::object();
      probe["observed_at"] = *d->observed_at;
      if (d->event_id) probe["event_id"] = *d->event_id;
      observed_at_key(probe);
      throw core::TypeError("observed_at must be a text");  // not reached: the key rule throws
    }
  }
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  if (index == kGit) {
    std::vector<GitCommit> commits;
    commits.reserve(order.size());
    for (std::size_t k : order) {
      if (members[k]->git_error) std::rethrow_exception(members[k]->git_error);
      commits.push_back(members[k]->commit);
    }
    std::vector<Signal> signals = _git_signals(commits);
    _write_signals("git_signals.json", signals);
    return signals;
  }

  if (members.empty()) return {};
  const FamilySpec& spec = kFamilySpecs[index - 1];
  std::vector<core::json> events;
  events.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    core::json event = core::json::object();
    if (members[order[k]]->event_id) event["event_id"] = *members[order[k]]->event_id;
    event[kDigestKey] = k;
    events.push_back(std::move(event));
  }
  // The metric maps were computed while reading; a stored error surfaces when
  // the emitter reaches its event, as it would have been raised there.
  auto metric_fn = [&](const core::json& event) -> core::json {
    const Digest& d = *members[order[event.at(kDigestKey).get<std::size_t>()]];
    if (d.metric_error) std::rethrow_exception(d.metric_error);
    return d.metrics;
  };
  std::vector<Signal> signals = _emit_signals(events, spec.family, spec.source_type, metric_fn, {});
  _write_signals(spec.signal_file, signals);
  return signals;
}

void Quelmor::_release_family(EventPass& pass, std::size_t index) {
  // Only the family's own fields change, so other families may run meanwhile.
  for (Digest& d : pass.digests) {
    if (index == kGit && d.git) {
      d.commit = GitCommit();
    } else if (d.family == index) {
      d.metrics = core::json();
    }
  }
}

std::vector<Signal> Quelmor::_run_single(std::size_t index) const {
  struct Release {
    EventPass* pass;
    ~Release() { _end_pass(pass); }
  } pass{_start_pass(1u << index)};
  while (_pass_step(*pass.pass)) {
  }
  return _run_family(index, *pass.pass);
}

}  // namespace quelmor
