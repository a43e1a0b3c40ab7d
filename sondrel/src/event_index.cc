// The commit index and the temporal index over the Phase 1 event files, and
// the grouping of signals by event.
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "core/parallel.h"
#include "core/record.h"
#include "core/truthy.h"
#include "sondrel/sondrel.h"
#include "workdir/event_commit.h"
#include "workdir/event_rules.h"
#include "workdir/event_time.h"
#include "workdir/events.h"
#include "workdir/signal_fields.h"

namespace sondrel {

namespace {

namespace fs = std::filesystem;

// What one event file gives each index.
struct FileFacts {
  // Ends the scan: the file cannot be read, is no JSON or no UTF-8, holds no
  // map, or breaks the rules every phase applies to every event.
  std::exception_ptr fatal;
  core::json event_id;
  core::json commit;
  core::json time;
};

void read_facts(const fs::path& path, bool listed_regular, bool commits, bool times, FileFacts& facts) {
  // Read as phase 5 reads it (and phase 2, which judges it first): the rules
  // every phase applies read all that the indexes read (the id, the commit
  // and the event time); the rest of each file is checked by the reader but
  // never built.
  const core::json event = workdir::read_checked_event(path, listed_regular);
  if (const core::json* id = workdir::event_id(event)) facts.event_id = *id;
  if (commits && core::truthy(facts.event_id)) {
    const core::json* commit = workdir::event_commit(event).commit;
    if (commit != nullptr) facts.commit = *commit;
  }
  if (times) facts.time = workdir::event_time(event);
}

using Scan = Sondrel::EventScan;

Scan scan_events(const fs::path& events_dir, bool commits, bool times) {
  const std::vector<workdir::ListedEventFile> files = workdir::list_event_entries(events_dir);
  std::vector<FileFacts> facts(files.size());

  // Workers claim files in blocks; a file past the first one that ends the
  // scan is not needed. A worker is worth starting for every few hundred
  // files.
  constexpr std::size_t kBlock = 32;
  constexpr std::size_t kFilesPerWorker = 256;
  core::for_each_until(files.size(), core::worker_count(files.size(), kFilesPerWorker), kBlock, [&](std::size_t i) {
    try {
      read_facts(events_dir / files[i].name, files[i].regular, commits, times, facts[i]);
    } catch (...) {
      facts[i].fatal = std::current_exception();
    }
    return !facts[i].fatal;
  });

  // Entered in file-name order, so a later file with the same event_id wins,
  // and the scan fails with its first error in that order.
  Scan scan;
  if (commits) scan.commits.emplace();
  if (times) scan.times.emplace();
  for (FileFacts& f : facts) {
    if (f.fatal) {
      scan.commits.reset();
      scan.times.reset();
      scan.error = f.fatal;
      break;
    }
    if (scan.commits && core::truthy(f.commit)) scan.commits->insert_or_assign(f.event_id, std::move(f.commit));
    if (scan.times && core::truthy(f.event_id) && core::truthy(f.time)) {
      scan.times->insert_or_assign(std::move(f.event_id), std::move(f.time));
    }
  }
  return scan;
}

}  // namespace

Sondrel::EventScan Sondrel::_scan_events() const {
  return scan_events(tvn_dir_ / "events", !commit_index_, !temporal_index_);
}

Sondrel::EventScan Sondrel::_take_event_scan(bool commits, bool times) {
  // The scan a run made read the folder for every index missing then, which
  // covers what is asked now: no index appears but from a scan.
  if (scanned_ahead_) {
    Scan scan = std::move(*scanned_ahead_);
    scanned_ahead_.reset();
    return scan;
  }
  return scan_events(tvn_dir_ / "events", commits, times);
}

const EventIndex& Sondrel::_build_commit_index() {
  if (commit_index_) return *commit_index_;
  Scan scan = _take_event_scan(true, !temporal_index_);
  if (scan.error) std::rethrow_exception(scan.error);
  commit_index_ = std::move(scan.commits);
  if (scan.times) temporal_index_ = std::move(scan.times);
  return *commit_index_;
}

const EventIndex& Sondrel::_build_temporal_index() {
  if (temporal_index_) return *temporal_index_;
  Scan scan = _take_event_scan(!commit_index_, true);
  if (scan.error) std::rethrow_exception(scan.error);
  temporal_index_ = std::move(scan.times);
  if (scan.commits) commit_index_ = std::move(scan.commits);
  return *temporal_index_;
}

SignalsByEvent Sondrel::_group_signals_by_event(const core::json& signals) const {
  core::as_list(signals, "signals");
  SignalsByEvent groups;
  std::unordered_map<core::json, std::size_t> position;
  std::size_t index = 0;
  for (const core::json& signal : signals) {
    core::as_map(signal, workdir::signal_name(index));
    ++index;
    auto ref = signal.find("event_ref");
    if (ref == signal.end() || !core::truthy(*ref)) continue;
    auto [at, added] = position.try_emplace(*ref, groups.size());
    if (added) groups.emplace_back(*ref, std::vector<const core::json*>());
    groups[at->second].second.push_back(&signal);
  }
  return groups;
}

}  // namespace sondrel
