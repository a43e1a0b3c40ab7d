// The deviations that a project's users have accepted as its new normal, kept
// by hand in <tvn_dir>/accepted_deviations.json: a JSON list of maps, each with
// the texts `family` and `metric` and, optionally, the texts `commit`,
// `from_commit`, `to_commit`, `since`, `until` and `expires_at` that narrow or
// end the acceptance (other keys are kept and ignored). The object holds only
// the file's path; every call reads the file afresh, so edits made between two
// calls are seen. One thread per object.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tavren::accepted {

class AcceptedDeviations {
 public:
  // Reads nothing yet: a missing or broken file is met by the calls.
  explicit AcceptedDeviations(const std::filesystem::path& tvn_dir);

  AcceptedDeviations(const AcceptedDeviations&) = delete;
  AcceptedDeviations& operator=(const AcceptedDeviations&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // True when some entry names this family and metric and every constraint it
  // carries (a non-empty value) holds: `commit` equals `commit_sha`;
  // `from_commit` and `commit_sha` are both in `commit_list` and the first
  // place of `from_commit` is not after the first place of `commit_sha`;
  // `to_commit` likewise the other way round; `since` <= `event_date` and
  // `until` >= `event_date`, compared as texts, with `event_date` non-empty.
  // An event time that is null is passed as the empty text.
  bool is_accepted_in_context(std::string_view family, std::string_view metric, std::string_view commit_sha = "",
                              std::string_view event_date = "", std::span<const std::string> commit_list = {}) const;

  // Removes the entries whose `expires_at` is a non-empty text not after the
  // clock's time (core::now_text(), compared as text) and gives their number.
  // The file is rewritten (indented, in one replace) only when an entry went.
  // Expiry is by time alone: `current_advisory_id` is taken for callers that
  // know it and removes nothing by itself, the empty text above all.
  std::size_t cleanup_expired(std::string_view current_advisory_id = "");

  // The file's entries, checked; an empty list when there is no file. Throws
  // std::system_error when it cannot be read, core::ParseError when it is not
  // JSON, core::TypeError or core::KeyError naming the file and the entry when
  // its shape is wrong.
  core::json load() const;

 private:
  std::filesystem::path path_;
};

}  // namespace tavren::accepted
