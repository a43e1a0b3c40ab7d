#include "tavren/accepted.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/iso_time.h"
#include "core/log.h"
#include "core/printable.h"
#include "core/record.h"
#include "workdir/families.h"

namespace tavren::accepted {

namespace {

constexpr const char* kFileName = "accepted_deviations.json";
constexpr const char* kRequired[] = {"family", "metric"};
constexpr const char* kCommitKeys[] = {"commit", "from_commit", "to_commit"};
constexpr const char* kTimeKeys[] = {"since", "until", "expires_at"};
constexpr const char* kTimeForms =
    "a date (YYYY-MM-DD) or a UTC time (YYYY-MM-DDTHH:MM:SSZ, the seconds with up to six decimals)";

// Tells the user something, on one line of its own.
void warn(const std::string& message) { core::log_warning(core::named_logger("tavren.accepted"), "tavren: " + message); }

// `text` as "YYYY-MM-DDTHH:MM:SS.ffffffZ", a form whose text order is time
// order, when it is a real date or a UTC time of the forms the file takes; a
// date stands for its first instant, or with `day_end` for its last.
std::optional<std::string> time_key(std::string_view text, bool day_end = false) {
  const std::optional<core::IsoTime> t = core::read_iso_time(text);
  if (!t) return std::nullopt;
  if (!t->has_time) return std::string(text) + (day_end ? "T23:59:59.999999Z" : "T00:00:00.000000Z");
  // Times only as tavren writes them: whole seconds, up to six decimals, UTC.
  if (!t->has_seconds || t->zone != core::IsoTime::Zone::kUtc || t->decimals.size() > 6) return std::nullopt;
  std::string key(text.substr(0, 19));
  key += '.';
  key.append(t->decimals);
  key.append(6 - t->decimals.size(), '0');
  key += 'Z';
  return key;
}

std::string entry_name(const std::filesystem::path& path, std::size_t index) {
  return path.string() + " entry " + std::to_string(index + 1);
}

void check_entry(const core::json& entry, const std::filesystem::path& path, std::size_t index) {
  auto name = [&] { return entry_name(path, index); };
  core::as_map(entry, name);
  for (const char* key : kRequired) core::required_text(entry, key, name);
  // Null reads as absent, as JSON readers commonly take it.
  auto optional_text = [&](const char* key) -> const std::string* {
    const core::json* value = core::lookup(entry, key);
    if (value == nullptr || value->is_null()) return nullptr;
    return &core::as_text(*value, core::name_of_key(name, key));
  };
  for (const char* key : kCommitKeys) optional_text(key);
  for (const char* key : kTimeKeys) {
    const std::string* text = optional_text(key);
    if (text != nullptr && !text->empty() && !time_key(*text)) {
      throw core::TypeError(entry_name(path, index) + ": '" + key + "' must be " + kTimeForms + ", not \"" +
                            core::printable(*text) + "\"");
    }
  }
}

// The value of an optional constraint; an absent, null or empty one
// constrains nothing.
std::string_view constraint(const core::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  return it->get_ref<const std::string&>();
}

std::optional<std::size_t> first_index(std::span<const std::string> list, std::string_view value) {
  auto it = std::find(list.begin(), list.end(), value);
  if (it == list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

bool constraints_hold(const core::json& entry, std::string_view commit_sha, std::string_view event_date,
                      std::span<const std::string> commit_list) {
  if (auto commit = constraint(entry, "commit"); !commit.empty() && commit != commit_sha) return false;
  const std::string_view from = constraint(entry, "from_commit");
  const std::string_view to = constraint(entry, "to_commit");
  if (!from.empty() || !to.empty()) {
    const auto at = first_index(commit_list, commit_sha);
    if (!at) return false;
    if (!from.empty()) {
      const auto from_at = first_index(commit_list, from);
      if (!from_at || *from_at > *at) return false;
    }
    if (!to.empty()) {
      const auto to_at = first_index(commit_list, to);
      if (!to_at || *at > *to_at) return false;
    }
  }
  const std::string_view since = constraint(entry, "since");
  const std::string_view until = constraint(entry, "until");
  if (since.empty() && until.empty()) return true;
  if (event_date.empty()) return false;
  // The bounds were checked when the file was read.
  const std::string at = time_key(event_date).value_or(std::string(event_date));
  if (!since.empty() && at < *time_key(since)) return false;
  if (!until.empty() && at > *time_key(until, /*day_end=*/true)) return false;
  return true;
}

// "entry 2 (ci/run_duration, expires_at 2024-07-01T00:00:00Z)".
std::string expired_entry(const core::json& entry, std::size_t index) {
  return "entry " + std::to_string(index + 1) + " (" + entry["family"].get_ref<const std::string&>() + "/" +
         entry["metric"].get_ref<const std::string&>() + ", expires_at " +
         entry["expires_at"].get_ref<const std::string&>() + ")";
}

// Why an entry accepts nothing whatever a run finds: it names a family or,
// within its family, a metric that no signal carries ("cii", "run_duraton").
// Empty for an entry that names a metric of a family.
std::string unknown_name(const core::json& entry) {
  const std::string& family = entry["family"].get_ref<const std::string&>();
  const std::string& metric = entry["metric"].get_ref<const std::string&>();
  std::string known;
  if (!workdir::is_family(family)) {
    for (const workdir::SignalFamily& f : workdir::SIGNAL_FAMILIES) {
      known += (known.empty() ? "" : ", ") + std::string(f.name);
    }
    return "tavren knows no family \"" + family + "\" (the families: " + known + ")";
  }
  if (workdir::is_family_metric(family, metric)) return {};
  for (const workdir::SignalMetric& m : workdir::SIGNAL_METRICS) {
    if (m.family == family) known += (known.empty() ? "" : ", ") + std::string(m.name);
  }
  return family + " has no metric \"" + metric + "\" (its metrics: " + known + ")";
}

// What tells each entry of `entries` that accepts nothing, a line each, by
// its number in the file as read: `numbers[k]` is the place of entries[k]
// there, or, when `numbers` is empty, `entries` are the file's entries as
// read. Such an entry is the user's and stays in the file.
std::vector<std::string> unknown_entries(const core::json& entries, const std::filesystem::path& path,
                                         const std::vector<std::size_t>& numbers) {
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const core::json& entry = entries[k];
    const std::string why = unknown_name(entry);
    if (why.empty()) continue;
    lines.push_back("entry " + std::to_string(numbers.empty() ? k + 1 : numbers[k] + 1) + " (" +
                    entry["family"].get_ref<const std::string&>() + "/" +
                    entry["metric"].get_ref<const std::string&>() + ") of " + path.string() +
                    " accepts nothing: " + why);
  }
  return lines;
}

void warn_each(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) warn(line);
}

// Tells the `expired` entries (as expired_entry names them) of the file at
// `path` as still there, the rewrite having failed with `error`.
void warn_still_there(const std::vector<std::string>& expired, const std::filesystem::path& path,
                      const std::system_error& error) {
  for (const std::string& entry : expired) {
    warn("expired " + entry + " of " + path.string() + " no longer counts, but stays in the file");
  }
  warn("cannot remove the expired entries from " + path.string() + ": " + error.what());
}

}  // namespace

AcceptedDeviations::AcceptedDeviations(const std::filesystem::path& tvn_dir) : path_(tvn_dir / kFileName) {}

core::json AcceptedDeviations::load() const {
  std::string text;
  try {
    text = core::read_file(path_);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return core::json::array();
    throw;
  }
  core::json entries = core::parse_json(text, path_.string());
  if (!entries.is_array()) {
    throw core::TypeError(path_.string() + " must hold a JSON list of accepted deviations, not " +
                          entries.type_name());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) check_entry(entries[i], path_, i);
  return entries;
}

bool AcceptedDeviations::is_accepted_in_context(std::string_view family, std::string_view metric,
                                                std::string_view commit_sha, std::string_view event_date,
                                                std::span<const std::string> commit_list) {
  if (!entries_) {
    entries_ = load();
    warn_each(unknown_entries(*entries_, path_, {}));
  }
  for (const core::json& entry : *entries_) {
    if (entry["family"].get_ref<const std::string&>() != family) continue;
    if (entry["metric"].get_ref<const std::string&>() != metric) continue;
    if (constraints_hold(entry, commit_sha, event_date, commit_list)) return true;
  }
  return false;
}

std::size_t AcceptedDeviations::cleanup_expired(core::FileGroup& group) {
  entries_.reset();
  held_expired_.clear();
  held_unknown_.clear();
  core::json entries = load();
  const std::string now = core::now_text();
  const std::string now_key = time_key(now).value_or(now);
  core::json kept = core::json::array();
  std::vector<std::size_t> kept_numbers;
  std::vector<std::string> expired;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view expires = constraint(entries[i], "expires_at");
    if (!expires.empty() && *time_key(expires) <= now_key) {
      expired.push_back(expired_entry(entries[i], i));
    } else {
      kept.push_back(std::move(entries[i]));
      kept_numbers.push_back(i);
    }
  }
  std::vector<std::string> unknown = unknown_entries(kept, path_, kept_numbers);
  const std::size_t removed = expired.size();
  bool joined = false;
  if (!expired.empty()) {
    // The file is the user's: where they linked it from elsewhere or
    // protected it, it stays so. A file that cannot be rewritten costs this
    // run nothing: the expired entries count as gone all the same.
    try {
      group.add(path_, core::to_indented(kept), core::FileWriter::Target::kFileItNames);
      joined = true;
    } catch (const std::system_error& e) {
      warn_still_there(expired, path_, e);
    }
  }
  if (joined) {
    // Told once the group has committed, in the order a rewrite on its own
    // would tell them.
    held_expired_ = std::move(expired);
    held_unknown_ = std::move(unknown);
  } else {
    warn_each(unknown);
  }
  entries_ = std::move(kept);
  return removed;
}

void AcceptedDeviations::settle_cleanup(bool committed) {
  const std::vector<std::string> expired = std::exchange(held_expired_, {});
  const std::vector<std::string> unknown = std::exchange(held_unknown_, {});
  if (committed) {
    for (const std::string& entry : expired) warn("removed expired " + entry + " from " + path_.string());
  }
  warn_each(unknown);
}

std::size_t AcceptedDeviations::cleanup_expired() {
  core::FileGroup group;
  const std::size_t removed = cleanup_expired(group);
  try {
    group.commit();
  } catch (const std::system_error& e) {
    warn_still_there(std::exchange(held_expired_, {}), path_, e);
    settle_cleanup(false);
    return removed;
  }
  settle_cleanup(true);
  return removed;
}

}  // namespace tavren::accepted
