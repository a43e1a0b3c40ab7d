#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "advisory.h"
#include "change_parts.h"
#include "facts.h"
#include "inputs.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/file_group.h"
#include "core/folders.h"
#include "core/parallel.h"
#include "core/record.h"
#include "ormatel/advisory_reads.h"
#include "tavren/friendly.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace fs = std::filesystem;

namespace {


const core::json kEmptyText = "";

// Fewer significant signals than this each are prepared sooner on one thread
// than handed out.
constexpr std::size_t kPreparedEach = 256;

core::json early_return(const char* status) {
  core::json result = core::json::object();
  result["status"] = status;
  result["advisory"] = nullptr;
  return result;
}

double size_of(const ChangeParts& parts) { return std::fabs(parts.deviation_stddev.get<double>()); }

// One change per family and metric, the largest |deviation| in the place of
// the first of its pair (the first on ties), then all of them largest first,
// stable. Only these are built.
core::json strongest_per_metric(const std::vector<ChangeParts>& changes) {
  std::vector<const ChangeParts*> kept;
  std::unordered_map<std::string, std::size_t> index;
  for (const ChangeParts& change : changes) {
    auto [it, fresh] = index.emplace(values::pair_key(*change.family, *change.metric), kept.size());
    if (fresh) {
      kept.push_back(&change);
    } else if (size_of(change) > size_of(*kept[it->second])) {
      kept[it->second] = &change;
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ChangeParts* a, const ChangeParts* b) { return size_of(*a) > size_of(*b); });
  core::json out = core::json::array();
  for (const ChangeParts* change : kept) out.push_back(build_change(*change));
  return out;
}

// The earliest and latest event time of the significant signals' events, as
// text; `now` for both when none has a time. The times are those the events'
// facts hold (the event-time rule as text), read from the same files as the
// events the run holds whole.
core::json period_of(const core::json& significant, const facts::Events& events, const std::string& now) {
  std::unordered_set<std::string_view> seen;
  std::string from;
  std::string to;
  for (const core::json& signal : significant) {
    const core::json& ref = core::value_or(signal, "event_ref", kEmptyText);
    if (!ref.is_string() || ref.get_ref<const std::string&>().empty()) continue;
    if (!seen.insert(ref.get_ref<const std::string&>()).second) continue;
    const facts::Event* event = events.find(ref.get_ref<const std::string&>());
    if (event == nullptr) continue;
    const std::string& text = event->time;
    if (text.empty()) continue;
    if (from.empty() || text < from) from = text;
    if (to.empty() || text > to) to = text;
  }
  core::json period = core::json::object();
  period["from"] = from.empty() ? now : from;
  period["to"] = to.empty() ? now : to;
  return period;
}

// Whether a match names a metric of a change still reported.
bool relevant(const core::json& match, const std::unordered_set<std::string>& metrics) {
  auto list = match.find("metrics");
  if (list == match.end() || !list->is_array()) return false;
  for (const core::json& m : *list) {
    if (m.is_string() && metrics.count(m.get_ref<const std::string&>())) return true;
  }
  return false;
}

core::json only_relevant(const core::json& matches, const std::unordered_set<std::string>& metrics) {
  core::json out = core::json::array();
  for (const core::json& match : matches) {
    if (relevant(match, metrics)) out.push_back(match);
  }
  return out;
}

std::string path_text(const fs::path& folder, const char* name) { return values::path_text(folder / name); }

}  // namespace

core::json Veltran::run(const std::string& scope) {
  return committed([&](core::FileGroup& files) { return run_into(scope, files, /*commit=*/true); });
}

core::json Veltran::committed(const std::function<core::json(core::FileGroup&)>& body) {
  core::FileGroup files;
  try {
    core::json result = body(files);
    files.commit();
    accepted_devs_.settle_cleanup(/*committed=*/true);
    return result;
  } catch (...) {
    accepted_devs_.settle_cleanup(/*committed=*/false);
    throw;
  }
}

core::json Veltran::run_into(const std::string& scope, core::FileGroup& files, bool commit) {
  const std::string now = core::now_text();
  // Expired entries leave the file only with the run's files: a run that
  // fails on an input read below leaves the file as the user wrote it.
  accepted_devs_.cleanup_expired(files);

  RunInputs in = load_run_inputs(*this);
  // The rows phase 4 reads too before it commits (ormatel/advisory_reads.h).
  const core::json knowledge = _load_phase4_knowledge();
  core::json all_known_patterns = core::json::array();
  for (const char* pattern_scope : ormatel::kAdvisoryPatternScopes) {
    for (core::json& p : _load_phase4_patterns(std::string(pattern_scope))) all_known_patterns.push_back(std::move(p));
  }

  if (!in.any_signal) return early_return("no_signals");
  const core::json& significant = in.significant;
  if (significant.empty()) return early_return("no_significant_changes");

  // Only the significant signals' events are held whole; every step that
  // reads an event looks up one of those.
  const KeyedRecords& events = in.significant_events;
  // Errors about a signal name its file and its element there.
  const workdir::RecordPlaces& places = in.significant_places;
  const core::json evidence = _collect_evidence(significant, events);
  core::json pattern_matches = _match_patterns(significant, knowledge, &places);
  for (core::json& m : _match_candidate_patterns(significant, all_known_patterns, &places)) {
    pattern_matches.push_back(std::move(m));
  }

  // Every significant signal is prepared (and checked), each on its own: on
  // the workers, the first error by signal still the one reported.
  std::vector<ChangeParts> parts(significant.size());
  core::for_each_index(significant.size(), core::worker_count(significant.size(), kPreparedEach), [&](std::size_t i) {
    parts[i] = prepare_change(significant[i], in.explanations, events);
  });
  const core::json period = period_of(significant, in.events, now);
  core::json changes = strongest_per_metric(parts);
  facts::enrich_latest(changes, in.signals, in.events);
  const std::vector<std::string> commit_list = facts::commit_list(in.events);

  // The files of one advisory are replaced together (kRunFiles, in order):
  // a disk that fills up half-way leaves the previous advisory with its own
  // texts, never a new advisory beside an old summary.
  auto write_together = [&](std::initializer_list<std::string_view> texts) {
    const char* const* name = kRunFiles;
    for (const std::string_view text : texts) files.add(output_path_ / *name++, text);
    if (commit) files.commit();
  };

  // The rest reads none of the inputs. Freeing them record by record takes
  // a while on a large run, so it is done beside the rendering and writing.
  auto finish = [&]() -> core::json {
    core::json filtered_changes = core::json::array();
    core::json accepted_changes = core::json::array();
    for (core::json& change : changes) {
      const bool accepted = accepted_devs_.is_accepted_in_context(
          change["family"].get_ref<const std::string&>(), change["metric"].get_ref<const std::string&>(),
          values::text_or(core::value_or(change, "trigger_commit", kEmptyText), ""),
          values::text_or(core::value_or(change, "observed_at", kEmptyText), ""), commit_list);
      (accepted ? accepted_changes : filtered_changes).push_back(std::move(change));
    }
    if (!accepted_changes.empty()) {
      std::unordered_set<std::string> metrics;
      for (const core::json& change : filtered_changes) metrics.insert(change["metric"].get<std::string>());
      pattern_matches = only_relevant(pattern_matches, metrics);
    }

    const advisory::Outcome outcome{scope, now, period, filtered_changes, accepted_changes, pattern_matches};
    core::json result = core::json::object();
    result["status"] = "complete";

    if (filtered_changes.empty()) {
      core::json advisory = advisory::all_clear(outcome);
      advisory["status"] = tavren::friendly::advisory_status(advisory);
      core::make_folders(output_path_);
      const std::string human_summary = "All clear \u2014 " + std::to_string(accepted_changes.size()) +
                                        " accepted deviation(s), no new issues detected.";
      const std::string advisory_text = core::to_indented(advisory);
      const std::string evidence_text = core::to_indented(evidence);
      write_together({advisory_text, evidence_text, human_summary});
      result["advisory"] = std::move(advisory);
      result["human_summary"] = human_summary;
      result["formats"] = {{"json", path_text(output_path_, "advisory.json")},
                           {"human", path_text(output_path_, "summary.txt")}};
      return result;
    }

    core::json advisory = advisory::record(outcome, _group_by_trigger_event(filtered_changes), evidence);
    advisory["status"] = tavren::friendly::advisory_status(advisory);
    // Every text is rendered before the first file is replaced, so a failing
    // renderer leaves the previous run's files whole.
    std::string human_summary = _format_human_summary(advisory);
    std::string chat_format = _format_chat(advisory);
    std::string investigation_prompt = _format_investigation_prompt(advisory);
    const std::string advisory_text = core::to_indented(advisory);
    const std::string evidence_text = core::to_indented(advisory["evidence"]);
    write_together({advisory_text, evidence_text, human_summary, chat_format, investigation_prompt});

    result["advisory"] = std::move(advisory);
    result["formats"] = {{"json", path_text(output_path_, "advisory.json")},
                         {"human", path_text(output_path_, "summary.txt")},
                         {"chat", path_text(output_path_, "chat.txt")},
                         {"investigation", path_text(output_path_, "investigation_prompt.txt")}};
    result["human_summary"] = std::move(human_summary);
    result["chat_format"] = std::move(chat_format);
    result["investigation_prompt"] = std::move(investigation_prompt);
    return result;
  };
  core::json result;
  core::for_each_index(2, 2, [&](std::size_t job) {
    if (job == 0) {
      result = finish();
    } else {
      const RunInputs spent = std::move(in);
      const std::vector<ChangeParts> spent_parts = std::move(parts);
    }
  });
  return result;
}

}  // namespace veltran
