#include "workdir/events.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/folders.h"
#include "core/json.h"
#include "core/printable.h"
#include "core/record.h"
#include "workdir/event_rules.h"

namespace workdir {
namespace fs = std::filesystem;

namespace {

bool has_json_suffix(std::string_view name) {
  static constexpr std::string_view kSuffix = ".json";
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

namespace {

// Calls take(entry) for each entry of `events_path` whose name ends in
// ".json", in the folder's own order; nothing for a folder that is not there.
template <typename Take>
void for_each_json_entry(const fs::path& events_path, Take take) {
  // Read with readdir: a directory_iterator builds and splits a whole path
  // per entry, which costs more than the listing itself.
  core::FolderListing listing(events_path, {ENOENT, ENOTDIR});
  while (const dirent* entry = listing.next()) {
    if (has_json_suffix(entry->d_name)) take(*entry);
  }
}

}  // namespace

std::vector<ListedEventFile> list_event_entries(const fs::path& events_path) {
  std::vector<ListedEventFile> files;
  // The type comes with the listing on most file systems; a link or an
  // unknown type is looked at when the file is read.
  for_each_json_entry(events_path,
                      [&](const dirent& entry) { files.push_back({entry.d_name, entry.d_type == DT_REG}); });
  // Bytewise comparison of UTF-8 names is code-point order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

std::size_t count_event_entries(const fs::path& events_path) {
  std::size_t count = 0;
  for_each_json_entry(events_path, [&](const dirent&) { ++count; });
  return count;
}

std::vector<fs::path> list_event_files(const fs::path& events_path) {
  std::vector<fs::path> paths;
  for (const ListedEventFile& file : list_event_entries(events_path)) paths.push_back(events_path / file.name);
  return paths;
}

std::string read_event_text(const fs::path& path, bool listed_regular) {
  // Checked before opening so that a FIFO or device named *.json cannot block
  // or stream the run; the reader itself reports files that vanish meanwhile
  // or change their kind.
  if (!listed_regular) {
    std::error_code reason;
    try {
      if (!core::regular_file_at(path)) reason = std::make_error_code(std::errc::no_such_file_or_directory);
    } catch (const core::NotRegularFileError&) {
      throw;  // says what is there instead, as for every other input
    } catch (const std::system_error& e) {
      reason = e.code();
    }
    if (reason) {
      throw std::system_error(reason, "event file " + core::printable(path.string()) +
                                          " is not a readable regular file");
    }
  }
  return core::read_file(path);
}

core::json parse_event_text(std::string_view text, const fs::path& path, const core::JsonFilter* filter) {
  core::json event = core::parse_json(text, path.string(), filter);
  if (!event.is_object()) {
    throw core::TypeError("event file " + core::printable(path.string()) + " holds " + event.type_name() +
                          ", not a map");
  }
  return event;
}

core::json read_event_file(const fs::path& path, const core::JsonFilter* filter, bool listed_regular) {
  return parse_event_text(read_event_text(path, listed_regular), path, filter);
}

core::json parse_checked_event(std::string_view text, const fs::path& path, const core::JsonFilter& filter) {
  core::json event = parse_event_text(text, path, &filter);
  check_event(path, event);
  return event;
}

core::json read_checked_event(const fs::path& path, bool listed_regular) {
  return parse_checked_event(read_event_text(path, listed_regular), path, event_rule_keys());
}

std::string event_context(const fs::path& file, const core::json& event) {
  std::string context = core::printable(file.string());
  auto id = event.is_object() ? event.find("event_id") : event.end();
  if (event.is_object() && id != event.end()) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "'" + text.
    context += " (event ";
    if (id->is_string()) {
      context += '\'';
      context += core::printable(id->get_ref<const std::string&>());
      context += '\'';
    } else {
      context += core::printable(core::to_store(*id));
    }
    context += ')';
  }
  return context;
}

std::string_view observed_at_key(const core::json& event) {
  auto it = event.find("observed_at");
  if (it == event.end()) return {};
  return core::as_text(*it, "observed_at");
}

void sort_by_observed_at(std::vector<LoadedEvent>& events) {
  std::vector<std::string_view> keys;
  keys.reserve(events.size());
  for (const LoadedEvent& e : events) {
    try {
      keys.push_back(observed_at_key(e.event));
    } catch (...) {
      std::rethrow_exception(core::with_context(std::current_exception(), event_context(e.file, e.event)));
    }
  }
  std::vector<std::size_t> order(events.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<LoadedEvent> sorted;
  sorted.reserve(events.size());
  for (std::size_t i : order) sorted.push_back(std::move(events[i]));
  events = std::move(sorted);
}

bool event_matches(const core::json& event, const std::optional<std::string>& source_family,
                   const std::optional<std::string>& source_type) {
  auto matches = [&](const char* key, const std::optional<std::string>& want) {
    if (!want || want->empty()) return true;
    auto it = event.find(key);
    return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == *want;
  };
  return matches("source_family", source_family) && matches("source_type", source_type);
}

std::vector<LoadedEvent> load_events(const fs::path& events_path, const std::optional<std::string>& source_family,
                                     const std::optional<std::string>& source_type) {
  std::vector<LoadedEvent> events;
  for (fs::path& path : list_event_files(events_path)) {
    core::json event = read_event_file(path);
    const bool kept = event_matches(event, source_family, source_type);
    // An event of a family is checked by that family's load; one that no
    // family takes, by every load.
    if (kept || !event_family(event).taken()) check_event(path, event);
    if (kept) events.push_back({std::move(path), std::move(event)});
  }
  sort_by_observed_at(events);
  return events;
}

}  // namespace workdir
