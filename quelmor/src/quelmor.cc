/*
 * Ties a Quelmor to one working folder: events are read from its events/ subfolder, and the
 * phase2/ output folder is created at construction. _load_events keeps only each matching event's
 * JSON.
 */
#include "quelmor/quelmor.h"

#include <utility>

#include "core/folders.h"
#include "workdir/events.h"

namespace quelmor {

// The paths are built from the member tvn_dir_, not the moved-from parameter, so tvn_dir_ must
// stay declared before them.
Quelmor::Quelmor(std::filesystem::path tvn_dir, int window_size, int min_baseline)
    : tvn_dir_(std::move(tvn_dir)),
      events_path_(tvn_dir_ / "events"),
      output_path_(tvn_dir_ / "phase2"),
      window_size_(window_size),
      min_baseline_(min_baseline) {
  core::make_folders(output_path_);
}

std::vector<core::json> Quelmor::_load_events(const std::optional<std::string>& source_family,
                                              const std::optional<std::string>& source_type) const {
  std::vector<workdir::LoadedEvent> loaded = workdir::load_events(events_path_, source_family, source_type);
  std::vector<core::json> events;
  events.reserve(loaded.size());
  // Moves each event's JSON out instead of copying it.
  for (workdir::LoadedEvent& e : loaded) events.push_back(std::move(e.event));
  return events;
}

}  // namespace quelmor
