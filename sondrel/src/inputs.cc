// What a run reads of phases 2 and 3.
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/parallel.h"
#include "core/record.h"
#include "core/truthy.h"
#include "sondrel/sondrel.h"
#include "workdir/explanations.h"
#include "workdir/record_rules.h"
#include "workdir/signal_files.h"
#include "workdir/signal_values.h"

namespace sondrel {

namespace {

namespace fs = std::filesystem;

// The keys phase 4 reads of a signal; the rest of each signal is checked but
// never kept.
const core::JsonFilter kDeviationKeys{{{"measure", nullptr}, {"unit", nullptr}, {"degenerate", nullptr}}};
const core::JsonFilter kOwnSignalKeys{
    {{"engine_id", nullptr}, {"metric", nullptr}, {"deviation", &kDeviationKeys}, {"event_ref", nullptr}}};
// With what the signal rules check of a signal that is not shaped as phase 2
// writes it, which is built.
const core::JoinedFilter kSignalKeys{&kOwnSignalKeys, &workdir::check_only_keys(workdir::SIGNAL_RULES)};

// Every signal file: phase 4 learns from the families of its SIGNAL_FILES
// only, but checks the others as the phases that read them do, so that it
// counts no run on a work directory that phase 5 refuses.
constexpr auto kEverySignalFile = workdir::signal_files<workdir::kFamilyCount>();

// Whether phase 4 learns from the signals of `file`, one of kEverySignalFile.
bool learnt_from(const fs::path& file) {
  for (const workdir::FamilyRow& row : SIGNAL_FILES) {
    if (file.filename() == row.second) return true;
  }
  return false;
}

// The explanations of the file at `path` in file order, each built under
// `element` and checked as phase 5 checks it (the keys built), or nullopt
// when there is none to read. The file is read block by block and parsed on
// the workers, so neither its whole text nor the keys that are not kept are
// ever held: on a large project the file is hundreds of megabytes. `keep`
// false checks every element without keeping any.
std::optional<std::vector<core::json>> read_explanations(const fs::path& path, const core::JsonFilter& element,
                                                         bool keep) {
  std::vector<workdir::RecordPiece<std::vector<core::json>>> pieces;
  const bool any = workdir::read_explanations(
      path, element, core::worker_count(), pieces,
      workdir::explanation_visit<std::vector<core::json>>(path, [keep](std::vector<core::json>& kept, std::size_t,
                                                                       core::json&& e) {
        if (keep) kept.push_back(std::move(e));
      }));
  if (!any) return std::nullopt;
  std::vector<core::json> list;
  for (std::vector<core::json>& kept : workdir::records_or_first_error(pieces)) {
    if (list.empty()) {
      list = std::move(kept);
    } else {
      list.insert(list.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    }
  }
  return list;
}

}  // namespace

bool Sondrel::_any_signal_file() const {
  return !workdir::existing_signal_files(phase2_path_, SIGNAL_FILES).empty();
}

core::json Sondrel::_load_all_signals() const { return _load_placed_signals().signals; }

Sondrel::PlacedSignals Sondrel::_load_placed_signals() const {
  // The files are parsed side by side, each on a worker of its own in blocks
  // of a piece; their signals are joined, and the first failure raised, in
  // table order, as a file-by-file read would. Every signal file is read and
  // each signal checked by the signal rules, as phases 3 and 5 check it, so
  // that no signal they refuse is counted here; those of the families phase 4
  // learns from are kept, with the keys phase 4 reads.
  const std::vector<fs::path> files = workdir::existing_signal_files(phase2_path_, kEverySignalFile);
  std::vector<core::json::array_t> lists(files.size());
  core::for_each_index(files.size(), core::worker_count(files.size()), [&](std::size_t k) {
    const bool keep = learnt_from(files[k]);
    // A signal shaped as phase 2 writes it passes every rule by its shape:
    // it is taken from its text, never built whole. Any other is built,
    // checked and trimmed.
    std::vector<workdir::RecordPiece<core::json::array_t>> read;
    workdir::read_signal_file(
        files[k], kSignalKeys.get(), 1, read,
        workdir::shaped_signal_visit<core::json::array_t>(
            files[k],
            [keep](core::json::array_t& list, std::size_t, const workdir::SignalValues& values) {
              if (keep) list.push_back(workdir::signal_json(values, false));  // what kOwnSignalKeys builds
            },
            [keep](core::json::array_t& list, std::size_t, core::json&& signal) {
              if (!keep) return;
              core::trim_to(signal, kOwnSignalKeys);
              list.push_back(std::move(signal));
            }));
    for (core::json::array_t& piece : workdir::records_or_first_error(read)) {
      if (lists[k].empty()) {
        lists[k] = std::move(piece);
      } else {
        lists[k].insert(lists[k].end(), std::make_move_iterator(piece.begin()), std::make_move_iterator(piece.end()));
      }
    }
  });
  PlacedSignals out{core::json::array(), {}};
  core::json& signals = out.signals;
  for (std::size_t k = 0; k < lists.size(); ++k) {
    if (!learnt_from(files[k])) continue;
    out.places.add(files[k], lists[k].size());
    if (signals.empty()) {
      signals = std::move(lists[k]);
    } else {
      for (core::json& signal : lists[k]) signals.push_back(std::move(signal));
    }
  }
  return out;
}

ExplanationsByRef Sondrel::_load_explanations() const {
  ExplanationsByRef by_ref;
  std::optional<std::vector<core::json>> list =
      read_explanations(phase3_path_ / "explanations.json", workdir::explanation_rule_keys(), true);
  if (!list) return by_ref;
  by_ref.reserve(list->size());
  for (core::json& e : *list) {
    auto ref = e.find("signal_ref");
    if (ref == e.end() || !core::truthy(*ref)) continue;
    core::json key = *ref;
    by_ref.insert_or_assign(std::move(key), std::move(e));
  }
  return by_ref;
}

void Sondrel::_check_explanations() const {
  read_explanations(phase3_path_ / "explanations.json", workdir::explanation_rule_keys(), false);
}

}  // namespace sondrel
