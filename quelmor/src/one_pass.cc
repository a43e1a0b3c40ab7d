// One read of events/ for the runs of several families. Every family run would
// read and parse every file again; here each file is parsed once and each event
// is cut down at once to what its families need, and each family's run then
// replays its own run over those digests: the same load error, the same order,
// the same errors at the same points, the same signal file.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/parallel.h"
#include "core/printable.h"
#include "core/record.h"
#include "one_pass.h"
#include "quelmor/family_metrics.h"
#include "quelmor/quelmor.h"
#include "workdir/event_rules.h"
#include "workdir/events.h"
#include "workdir/families.h"

namespace quelmor {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kGit = workdir::family_index("git");

// What the runs read of an event: its selection and order keys, its id and
// the payload keys some family's metrics or the git run look at. Everything
// else (package lists, reports, attestations) is checked by the reader but
// never built. A filter keeps a value that is not a map as it is, so a wrong
// kind still fails where it did.
const core::JsonFilter kTimingFilter{{{"duration_seconds", nullptr}, {"since_previous_seconds", nullptr}}};
const core::JsonFilter kSummaryFilter{
    {{"total", nullptr}, {"failed", nullptr}, {"skipped", nullptr}, {"critical", nullptr}}};
const core::JsonFilter kExecutionFilter{{{"duration_seconds", nullptr}}};
const core::JsonFilter kSnapshotFilter{{{"total_count", nullptr}, {"max_depth", nullptr}}};
const core::JsonFilter kStructureFilter{{{"endpoint_count", nullptr},
                                         {"type_count", nullptr},
                                         {"field_count", nullptr},
                                         {"resource_count", nullptr},
                                         {"resource_types", nullptr}}};
const core::JsonFilter kDiffFilter{{{"endpoints_added", nullptr},
                                    {"endpoints_removed", nullptr},
                                    {"fields_added", nullptr},
                                    {"fields_removed", nullptr},
                                    {"types_added", nullptr},
                                    {"types_removed", nullptr},
                                    {"resources_added", nullptr},
                                    {"resources_removed", nullptr},
                                    {"resources_modified", nullptr}}};
const core::JsonFilter kStatsFilter{{{"event_count", nullptr}, {"user_count", nullptr}}};
const core::JsonFilter kPayloadFilter{{
    {"files", nullptr},
    {"timing", &kTimingFilter},
    {"conclusion", nullptr},
    {"status", nullptr},
    {"summary", &kSummaryFilter},
    {"execution", &kExecutionFilter},
    {"line_rate", nullptr},
    {"branch_rate", nullptr},
    {"snapshot", &kSnapshotFilter},
    {"ecosystem", nullptr},
    {"structure", &kStructureFilter},
    {"diff", &kDiffFilter},
    {"is_prerelease", nullptr},
    {"asset_count", nullptr},
    {"stats", &kStatsFilter},
    {"is_unhandled", nullptr},
    {"findings", nullptr},
}};
const core::JsonFilter kEventFilter{{
    {"event_id", nullptr},
    {"source_family", nullptr},
    {"source_type", nullptr},
    {"observed_at", nullptr},
    {"payload", &kPayloadFilter},
}};
// With what the rules every phase applies read of an event.
const core::JoinedFilter kReadFilter{&kEventFilter, &workdir::event_rule_keys()};

// Whether an integer is wide enough that the spread of a baseline holding it
// (a difference of two 64-bit integers) may lie beyond the signed 64-bit
// range; below 2^62 in magnitude no difference of two can.
bool wide_integer(std::int64_t v) { return v >= (std::int64_t{1} << 62) || v <= -(std::int64_t{1} << 62); }

// Stores a metric map by the row's metric names. The family functions add
// their keys in the row's order; anything else is a fault of the table. A
// value that is not a number keeps `context()` for the error of judging it.
// True when it stored an integer wide_integer calls wide (or one beyond the
// signed range).
template <typename Context>
bool store_metrics(const FamilyMetrics& spec, core::json&& metrics, Digest& d, const Context& context) {
  bool wide = false;
  std::size_t next = 0;
  for (auto it = metrics.begin(); it != metrics.end(); ++it) {
    std::size_t slot = next;
    while (slot < kMaxFamilyMetrics && spec.metrics[slot] != it.key()) ++slot;
    if (slot == kMaxFamilyMetrics) {
      throw std::logic_error("metric " + it.key() + " of " + std::string(spec.family->name) +
                             " is not in the family table, or out of its order");
    }
    next = slot + 1;
    Cell& c = d.metrics[slot];
    core::json& v = it.value();
    switch (v.type()) {
      case core::json::value_t::null: c.kind = Cell::Kind::Null; break;
      case core::json::value_t::number_integer:
        c.kind = Cell::Kind::Int;
        c.i = v.get<std::int64_t>();
        wide = wide || wide_integer(c.i);
        break;
      case core::json::value_t::number_unsigned:
        c.kind = Cell::Kind::UInt;
        c.u = v.get<std::uint64_t>();
        wide = true;
        break;
      case core::json::value_t::number_float: c.kind = Cell::Kind::Float; c.d = v.get<double>(); break;
      default:
        c.kind = Cell::Kind::Other;
        c.other = d.others.size();
        d.others.push_back({std::move(v), context()});
    }
  }
  return wide;
}

// How an error names the event of `d`, one of `digests` (one per listed file,
// in the listing's order): by its file and id while the listing is kept
// (Quelmor::EventPass::end_reading), else by its id alone.
std::string digest_name(const Digest& d, const std::vector<Digest>& digests, const fs::path& folder,
                        const std::vector<workdir::ListedEventFile>& files) {
  const core::json& id = d.event_ref.value();
  const auto index = static_cast<std::size_t>(&d - digests.data());
  if (index < files.size()) {
    core::json event = core::json::object();
    if (!id.is_string() || !id.get_ref<const std::string&>().empty()) event["event_id"] = id;
    return workdir::event_context(folder / files[index].name, event);
  }
  return "event " + core::printable(core::to_store(id));
}

// The refusal of a stored value that is not a number, as the emitter over the
// metric map gives it, with the value's file and event before it.
[[noreturn]] void refuse_value(const Digest& d, const Cell& c, std::string_view role, std::string_view metric) {
  const OtherValue& other = d.others[c.other];
  try {
    metric_number(other.value, role, metric);
  } catch (...) {
    std::rethrow_exception(core::with_context(std::current_exception(), other.context));
  }
  throw std::logic_error("a stored value kept apart is a number");
}

core::Number baseline_value(const Digest& d, const Cell& c, std::string_view metric) {
  switch (c.kind) {
    case Cell::Kind::Int: return core::Number::of_int(c.i);
    case Cell::Kind::UInt: return core::Number::of_uint(c.u);
    case Cell::Kind::Float: return core::Number::of_float(c.d);
    default: refuse_value(d, c, "baseline value", metric);
  }
}

// A number's value as stored; the caller has refused every other kind.
core::json observed_value(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::Int: return core::json(c.i);
    case Cell::Kind::UInt: return core::json(c.u);
    default: return core::json(c.d);
  }
}

// The emitter over stored metric values for the events [begin, end) of a
// family in run order: the window of each event is the `window_size` events
// before it, so any range can be emitted on its own. Stops at the range's
// first error. Each metric's window values are also kept sorted as the window
// slides, which spares the median rule a sort per signal; the values are
// gathered in window order only where that order can matter (a stored value
// that is not a number, which fails at once, or a mix of kinds). An error of
// judging a value names the family, the metric and, by name(digest), the
// event.
template <typename Name, typename Sink>
void emit_range(const FamilyMetrics& spec, const std::vector<const Digest*>& events, std::size_t begin,
                std::size_t end, int window_size, int min_baseline, const Name& name, Sink&& out) {
  const auto capacity = static_cast<std::size_t>(window_size);
  std::array<SortedBaseline, kMaxFamilyMetrics> sorted;
  std::array<std::size_t, kMaxFamilyMetrics> others{};  // stored values that are not numbers
  auto enter = [&](const Digest& w) {
    for (std::size_t slot = 0; slot < kMaxFamilyMetrics; ++slot) {
      const Cell& h = w.metrics[slot];
      if (h.kind == Cell::Kind::Absent || h.kind == Cell::Kind::Null) continue;
      if (h.kind == Cell::Kind::Other) {
        ++others[slot];
      } else {
        sorted[slot].add(baseline_value(w, h, spec.metrics[slot]));
      }
    }
  };
  auto leave = [&](const Digest& w) {
    for (std::size_t slot = 0; slot < kMaxFamilyMetrics; ++slot) {
      const Cell& h = w.metrics[slot];
      if (h.kind == Cell::Kind::Absent || h.kind == Cell::Kind::Null) continue;
      if (h.kind == Cell::Kind::Other) {
        --others[slot];
      } else {
        sorted[slot].remove_oldest(baseline_value(w, h, spec.metrics[slot]));
      }
    }
  };
  for (std::size_t j = begin - std::min(begin, capacity); j < begin; ++j) enter(*events[j]);

  std::vector<core::Number> history;
  // Never more than the events before the range's end: the setting may be huge.
  history.reserve(std::min(capacity, end));
  for (std::size_t k = begin; k < end; ++k) {
    const Digest& d = *events[k];
    if (d.metric_error) std::rethrow_exception(d.metric_error);
    const std::size_t fill = std::min(k, capacity);
    if (min_baseline <= 0 || fill >= static_cast<std::size_t>(min_baseline)) {
      for (std::size_t slot = 0; slot < kMaxFamilyMetrics; ++slot) {
        const Cell& c = d.metrics[slot];
        if (c.kind == Cell::Kind::Absent || c.kind == Cell::Kind::Null) continue;
        const SortedBaseline& base = sorted[slot];
        const bool in_order = others[slot] > 0 || base.non_finite_count() > 0 ||
                              (base.int_count() != 0 && base.int_count() != base.size());
        std::span<const core::Number> values = base.sorted();
        if (in_order) {
          history.clear();
          for (std::size_t j = k - fill; j < k; ++j) {
            const Digest& w = *events[j];
            const Cell& h = w.metrics[slot];
            if (h.kind != Cell::Kind::Absent && h.kind != Cell::Kind::Null) {
              history.push_back(baseline_value(w, h, spec.metrics[slot]));
            }
          }
          values = history;
        }
        if (min_baseline > 0 && values.size() < static_cast<std::size_t>(min_baseline)) continue;
        if (c.kind == Cell::Kind::Other) refuse_value(d, c, "observed value", spec.metrics[slot]);
        out([&] {
          try {
            return build_signal(spec.family->name, spec.family->source_type, spec.metrics[slot], window_size,
                                values, base, observed_value(c), values.size(), d.event_ref);
          } catch (...) {
            // A spread beyond what a signal file may hold, say.
            std::rethrow_exception(core::with_context(
                std::current_exception(),
                name(d) + ": " + std::string(spec.family->name) + " metric " + std::string(spec.metrics[slot])));
          }
        }());
      }
    }
    if (capacity == 0) continue;
    if (k >= capacity) leave(*events[k - capacity]);
    enter(d);
  }
}

// The events of one family in its run order, or the load or order error its
// own run would meet first.
std::vector<const Digest*> family_events(std::size_t index, const std::vector<Digest>& digests) {
  // The load: the first bad file ends it, whatever the family, and so does
  // the first of the family's events that the rules every phase applies
  // refuse.
  std::vector<const Digest*> members;
  for (const Digest& d : digests) {
    if (d.load_error) std::rethrow_exception(d.load_error);
    if (!(index == kGit ? d.git : d.family == index)) continue;
    if (d.rule_error) std::rethrow_exception(d.rule_error);
    members.push_back(&d);
  }
  // The order, by the loader's own key rule: the first event (in file order)
  // whose key is not a text fails with the loader's error.
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const Digest* d : members) {
    if (d->order_error) std::rethrow_exception(d->order_error);
    keys.push_back(d->observed_at);
  }
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<const Digest*> sorted;
  sorted.reserve(members.size());
  for (std::size_t k : order) sorted.push_back(members[k]);
  return sorted;
}

// The signals an event can give: one per stored value.
std::size_t most_signals(const Digest& d) {
  std::size_t n = 0;
  for (const Cell& c : d.metrics) n += c.kind != Cell::Kind::Absent && c.kind != Cell::Kind::Null;
  return n;
}

std::size_t most_signals(const std::vector<const Digest*>& events) {
  std::size_t n = 0;
  for (const Digest* d : events) n += most_signals(*d);
  return n;
}

// The family's events for a run of its own, or its load or order error.
std::vector<const Digest*> checked_events(std::size_t index, const std::vector<Digest>& digests, int window_size) {
  std::vector<const Digest*> events = family_events(index, digests);
  if (!events.empty() && window_size < 0) throw core::Error("window_size must not be negative");
  return events;
}

}  // namespace

void PassedOver::add(const core::json* value) {
  std::string seen = value == nullptr ? "no " + key : core::to_store(*value);
  std::lock_guard lock(mu);
  ++counts[std::move(seen)];
}

Quelmor::EventPass* Quelmor::_start_pass(unsigned families) const {
  auto* pass = new EventPass;
  try {
    pass->families = families;
    pass->folder = events_path_;
    pass->files = workdir::list_event_entries(events_path_);
    pass->digests.resize(pass->files.size());
  } catch (...) {
    delete pass;
    throw;
  }
  return pass;
}

void Quelmor::_end_pass(EventPass* pass) { delete pass; }

void Quelmor::_read_pass(EventPass& pass, const core::Workers& workers) {
  core::for_each_until(pass.files.size(), workers, 1, [&](std::size_t i) { return _read_event(pass, i); });
}

bool Quelmor::_read_event(EventPass& pass, std::size_t i) {
  Digest& d = pass.digests[i];
  const fs::path file = pass.folder / pass.files[i].name;
  core::json event;
  try {
    event = workdir::read_event_file(file, kReadFilter.get(), pass.files[i].regular);
  } catch (...) {
    d.load_error = std::current_exception();
    return false;
  }
  // The rules every phase applies to every event (phases 4 and 5 would
  // refuse the event, whatever its family): what breaks them fails the run
  // of each family that takes the event, or, when none does, the run of
  // every family, as a file that cannot be read does.
  std::exception_ptr rule_error;
  try {
    workdir::check_event(file, event);
  } catch (...) {
    rule_error = std::current_exception();
  }

  const workdir::EventFamily families = workdir::event_family(event);
  if (families.judged_by() != workdir::kFamilyCount && ((pass.families >> families.judged_by()) & 1u)) {
    d.family = families.judged_by();
  }
  d.git = ((pass.families >> kGit) & 1u) && families.commit;
  if (d.family == kNoFamily && !d.git) {
    // Another family's event is that family's run's to check.
    if (families.taken()) return true;
    if (rule_error) {
      d.load_error = rule_error;
      return false;
    }
    if (pass.families == kEveryFamily) {
      if (families.named == workdir::kFamilyCount) {
        pass.unknown_families.add(core::lookup(event, "source_family"));
      } else {
        pass.unpicked_types.add(core::lookup(event, "source_type"));
      }
    }
    return true;
  }

  // Errors about the event name its file and id (event_context), built only
  // when one arises.
  if (auto it = event.find("observed_at"); it != event.end()) {
    if (it->is_string()) {
      d.observed_at = std::move(it->get_ref<std::string&>());
    } else {
      try {
        workdir::observed_at_key(event);
      } catch (...) {
        d.order_error = core::with_context(std::current_exception(), workdir::event_context(file, event));
      }
    }
  }
  if (d.git) d.commit = git_commit_of(file, event);
  if (d.family != kNoFamily) {
    const FamilyMetrics& spec = kFamilyMetrics[d.family - 1];
    try {
      if (store_metrics(spec, spec.metric_fn(event), d, [&] { return workdir::event_context(file, event); })) {
        pass.keep_listing = true;
      }
    } catch (...) {
      d.metric_error = core::with_context(std::current_exception(), workdir::event_context(file, event));
    }
  }
  d.rule_error = rule_error;
  if (auto it = event.find("event_id"); it != event.end()) d.event_ref = EventRef(std::move(*it));
  return true;
}

Quelmor::FamilyRun Quelmor::_prepare_family(std::size_t index, const EventPass& pass,
                                            std::size_t pieces_wanted) const {
  if (index == kGit || index >= kAllFamilies || !((pass.families >> index) & 1u)) {
    throw std::logic_error("family " + std::to_string(index) + " cannot run in pieces on this pass");
  }
  FamilyRun run;
  run.index = index;
  try {
    run.events = checked_events(index, pass.digests, window_size_);
  } catch (...) {
    run.error = std::current_exception();
    run.events.clear();
    return run;
  }
  if (run.events.empty()) return run;
  // Pieces below a few dozen events cost more to hand out than to emit.
  constexpr std::size_t kLeastPiece = 16;
  const std::size_t wanted = std::max<std::size_t>(1, pieces_wanted);
  run.piece_events = std::max(kLeastPiece, (run.events.size() + wanted - 1) / wanted);
  run.pieces = (run.events.size() + run.piece_events - 1) / run.piece_events;
  run.done.resize(run.pieces);
  std::size_t slots = 0;
  for (std::size_t p = 0; p < run.pieces; ++p) {
    run.done[p].first_slot = slots;
    const std::size_t end = std::min(run.events.size(), (p + 1) * run.piece_events);
    for (std::size_t k = p * run.piece_events; k < end; ++k) slots += most_signals(*run.events[k]);
  }
  run.signals.resize(slots);
  run.pass = &pass;
  run.output = std::make_unique<FamilyRun::Output>(output_path_ /
                                                   std::string(workdir::SIGNAL_FAMILIES[index].signal_file));
  return run;
}

bool Quelmor::_emit_piece(FamilyRun& run, std::size_t piece) const {
  FamilyRun::Piece& out = run.done.at(piece);
  const std::size_t begin = piece * run.piece_events;
  const std::size_t end = std::min(run.events.size(), begin + run.piece_events);
  try {
    const EventPass& pass = *run.pass;
    emit_range(kFamilyMetrics[run.index - 1], run.events, begin, end, window_size_, min_baseline_,
               [&](const Digest& d) { return digest_name(d, pass.digests, pass.folder, pass.files); },
               [&](Signal&& signal) {
                 run.signals.at(out.first_slot + out.count) = std::move(signal);
                 ++out.count;
               });
    append_signals_text(out.text, std::span<const Signal>(run.signals).subspan(out.first_slot, out.count), true);
  } catch (...) {
    out.error = std::current_exception();
  }
  return run.hand_over(piece);
}

bool Quelmor::FamilyRun::hand_over(std::size_t piece) {
  Output& out = *output;
  {
    std::lock_guard lock(out.mu);
    done.at(piece).emitted = true;
    if (out.writing) return false;  // the writing worker takes it in turn
    out.writing = true;
  }
  for (;;) {
    Piece* next = nullptr;
    {
      std::lock_guard lock(out.mu);
      if (out.next == pieces || !done[out.next].emitted) {
        out.writing = false;
        return out.next == pieces;
      }
      next = &done[out.next];
    }
    // After a failure the family writes no file: the rest is only freed.
    if (next->error) out.stopped = true;
    if (!out.stopped) {
      try {
        out.file.append_elements(next->text);
      } catch (...) {
        out.error = std::current_exception();
        out.stopped = true;
      }
    }
    std::string().swap(next->text);
    std::lock_guard lock(out.mu);
    ++out.next;
  }
}

Quelmor::FamilyDone Quelmor::_finish_family(FamilyRun& run) const {
  if (run.error) std::rethrow_exception(run.error);
  if (run.events.empty()) return {run.index, {}, std::nullopt, nullptr};  // no events: no file
  for (const FamilyRun::Piece& piece : run.done) {
    if (piece.error) std::rethrow_exception(piece.error);
  }
  if (run.output->error) std::rethrow_exception(run.output->error);
  // The pieces' slots move together, each to the end of the ones before it;
  // nothing moves right, so nothing is overwritten early.
  std::size_t count = 0;
  for (const FamilyRun::Piece& piece : run.done) {
    std::move(run.signals.begin() + static_cast<std::ptrdiff_t>(piece.first_slot),
              run.signals.begin() + static_cast<std::ptrdiff_t>(piece.first_slot + piece.count),
              run.signals.begin() + static_cast<std::ptrdiff_t>(count));
    count += piece.count;
  }
  run.signals.resize(count);
  FamilyDone done{run.index, std::move(run.signals), std::move(run.output->file), nullptr};
  run.output.reset();
  done.file->prepare();
  return done;
}

Quelmor::FamilyDone Quelmor::_run_family(std::size_t index, const EventPass& pass) const {
  if (index >= kAllFamilies || !((pass.families >> index) & 1u)) {
    throw std::logic_error("family " + std::to_string(index) + " was not kept by this pass");
  }
  FamilyDone done{index, {}, std::nullopt, nullptr};
  if (index == kGit) {
    std::vector<const Digest*> events = family_events(kGit, pass.digests);
    std::vector<GitCommit> commits;
    commits.reserve(events.size());
    for (const Digest* d : events) commits.push_back(d->commit);
    done.signals = _git_signals(commits);
  } else {
    std::vector<const Digest*> events = checked_events(index, pass.digests, window_size_);
    if (events.empty()) return done;
    // On one thread the family is one range, printed whole at the end.
    done.signals.reserve(most_signals(events));
    emit_range(kFamilyMetrics[index - 1], events, 0, events.size(), window_size_, min_baseline_,
               [&](const Digest& d) { return digest_name(d, pass.digests, pass.folder, pass.files); },
               [&](Signal&& signal) { done.signals.push_back(std::move(signal)); });
  }
  done.file.emplace(output_path_ / std::string(workdir::SIGNAL_FAMILIES[index].signal_file));
  done.file->append(done.signals);
  done.file->prepare();
  return done;
}

void Quelmor::_release_family(EventPass& pass, std::size_t index) {
  // Only the family's own fields change, so other families may run meanwhile.
  for (Digest& d : pass.digests) {
    if (index == kGit && d.git) {
      d.commit = GitCommit();
    } else if (d.family == index) {
      d.others = {};
    }
  }
}

std::vector<Signal> Quelmor::_run_single(std::size_t index) const {
  struct Release {
    EventPass* pass;
    ~Release() { _end_pass(pass); }
  } pass{_start_pass(1u << index)};
  _read_pass(*pass.pass, 1);
  pass.pass->end_reading();
  FamilyDone done = _run_family(index, *pass.pass);
  if (done.file) done.file->commit();
  return std::move(done.signals);
}

}  // namespace quelmor
