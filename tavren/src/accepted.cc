#include "tavren/accepted.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"

namespace tavren::accepted {

namespace {

constexpr const char* kFileName = "accepted_deviations.json";
constexpr const char* kRequired[] = {"family", "metric"};
constexpr const char* kOptional[] = {"commit", "from_commit", "to_commit", "since", "until", "expires_at"};

std::string entry_name(const std::filesystem::path& path, std::size_t index) {
  return path.string() + " entry " + std::to_string(index + 1);
}

void check_entry(const core::json& entry, const std::filesystem::path& path, std::size_t index) {
  if (!entry.is_object()) {
    throw core::TypeError(entry_name(path, index) + " must be a map, not " + entry.type_name());
  }
  for (const char* key : kRequired) {
    auto it = entry.find(key);
    if (it == entry.end()) throw core::KeyError(key, entry_name(path, index));
    if (!it->is_string()) {
      throw core::TypeError(entry_name(path, index) + ": '" + key + "' must be a text, not " + it->type_name());
    }
  }
  for (const char* key : kOptional) {
    auto it = entry.find(key);
    if (it != entry.end() && !it->is_string()) {
      throw core::TypeError(entry_name(path, index) + ": '" + key + "' must be a text, not " + it->type_name());
    }
  }
}

// The value of an optional constraint; an absent or empty one constrains nothing.
std::string_view constraint(const core::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return {};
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
  if (auto since = constraint(entry, "since"); !since.empty() && (event_date.empty() || event_date < since)) {
    return false;
  }
  if (auto until = constraint(entry, "until"); !until.empty() && (event_date.empty() || event_date > until)) {
    return false;
  }
  return true;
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
                                                std::span<const std::string> commit_list) const {
  const core::json entries = load();
  for (const core::json& entry : entries) {
    if (entry["family"].get_ref<const std::string&>() != family) continue;
    if (entry["metric"].get_ref<const std::string&>() != metric) continue;
    if (constraints_hold(entry, commit_sha, event_date, commit_list)) return true;
  }
  return false;
}

std::size_t AcceptedDeviations::cleanup_expired(std::string_view /*current_advisory_id*/) {
  core::json entries = load();
  const std::string now = core::now_text();
  core::json kept = core::json::array();
  std::size_t removed = 0;
  for (core::json& entry : entries) {
    const std::string_view expires = constraint(entry, "expires_at");
    if (!expires.empty() && expires <= now) {
      ++removed;
    } else {
      kept.push_back(std::move(entry));
    }
  }
  if (removed > 0) core::write_file_atomic(path_, core::to_indented(kept));
  return removed;
}

}  // namespace tavren::accepted
