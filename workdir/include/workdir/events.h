// The Phase 1 events of a work directory: listing events/ and reading its
// files. Every phase that reads events reads them through these steps, so
// all of them take the same files in the same order and fail on the same
// input. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace workdir {

// The entries of `events_path` whose names end in ".json" (case-sensitive;
// names beginning with a dot included), sorted by name in code-point order.
// Not recursive. A missing or non-folder `events_path` gives an empty list;
// one that cannot be listed (no permission, a read of the listing that
// fails) throws std::system_error naming it. Entries are not checked here:
// read_event_file does that.
std::vector<std::filesystem::path> list_event_files(const std::filesystem::path& events_path);

// The same listing as names within `events_path` (a path per entry would hold
// every folder name again), each with whether the listing already saw a
// regular file (not a link), which spares read_event_file a look of its own.
struct ListedEventFile {
  std::string name;
  bool regular = false;
};
std::vector<ListedEventFile> list_event_entries(const std::filesystem::path& events_path);

// How many entries list_event_entries gives, without building the list.
std::size_t count_event_entries(const std::filesystem::path& events_path);

// Reads and parses one event file. Throws core::NotRegularFileError when it
// leads to something other than a regular file ("DIR/events/a.json is a FIFO,
// not a regular file"; a folder, a socket, a device), std::system_error
// naming the path when nothing is there (a dangling link, a file removed
// since the listing) or it cannot be read, core::EncodingError when it is not
// UTF-8, core::ParseError when it is not JSON, core::TypeError when its value
// is not a map. Never blocks on a FIFO.
// A `filter` builds only the keys it lists; the whole file is still checked,
// so every file that fails unfiltered fails the same way filtered.
// `listed_regular` says the listing saw a regular file; the reader checks the
// file it opens either way.
core::json read_event_file(const std::filesystem::path& path, const core::JsonFilter* filter = nullptr,
                           bool listed_regular = false);

// The two halves of read_event_file, for a reader that parses one text more
// than once: the whole text of the file at `path` (refused as above when it is
// not a regular file), and one event parsed from it (`path` names it in
// errors).
std::string read_event_text(const std::filesystem::path& path, bool listed_regular = false);
core::json parse_event_text(std::string_view text, const std::filesystem::path& path,
                            const core::JsonFilter* filter = nullptr);

// What phases 4 and 5 take of every event file, refused as both refuse it:
// one event file's text parsed under `filter` and checked by the table of
// event keys (check_event), every error naming the file. `filter` must build
// what the table checks: event_rule_keys(), read_keys(EVENT_RULES), or a
// filter that joins either in. Phase 2 reads through read_event_file and
// checks each event by the same table, but judges the event before it
// reports what the table refuses.
core::json parse_checked_event(std::string_view text, const std::filesystem::path& path,
                               const core::JsonFilter& filter);
// The same for the file at `path`, under event_rule_keys() (read_event_text,
// `listed_regular` as there).
core::json read_checked_event(const std::filesystem::path& path, bool listed_regular = false);

// How errors name an event: its file with control characters escaped, then
// its event_id when it has one, as in "DIR/events/a.json (event 'x')".
std::string event_context(const std::filesystem::path& file, const core::json& event);

// The sort key of an event: its `observed_at` text, "" when absent. Throws
// core::TypeError when the value is not a text (a number, null, ...).
std::string_view observed_at_key(const core::json& event);

// An event with the file it was read from, so that errors can name the file.
struct LoadedEvent {
  std::filesystem::path file;
  core::json event;
};

// The events of `events_path` that pass both filters, stably ordered by
// observed_at_key, each with its file: the load of phase 2. Each event that
// passes them, and each that no family takes (event_family), is checked by
// the rules every phase applies (check_event). Every error about one
// event names its file (event_context).
std::vector<LoadedEvent> load_events(const std::filesystem::path& events_path,
                                     const std::optional<std::string>& source_family,
                                     const std::optional<std::string>& source_type);

// Sorts stably by observed_at_key, so events with equal keys keep file-name
// order. Keys compare as text (code points), not as times. A key of the wrong
// kind fails with core::TypeError naming the first such event in list order.
void sort_by_observed_at(std::vector<LoadedEvent>& events);

// True when `event` passes both filters: an empty or absent filter passes
// everything, a non-empty one needs an equal text under the event's key.
bool event_matches(const core::json& event, const std::optional<std::string>& source_family,
                   const std::optional<std::string>& source_type);

}  // namespace workdir
