// Fix verification: a fresh advisory compared with an earlier one.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_group.h"
#include "core/file_read.h"
#include "core/json.h"
#include "core/record.h"
#include "render_text.h"
#include "tavren/history.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDiffLists[] = {"resolved", "persisting", "new", "regressions"};

// True when the previous advisory is at `path`, false only when nothing is
// there. A path that cannot be looked at (no permission), or that leads to
// something other than a regular file (a folder, a FIFO, a device), is an
// error rather than a missing advisory, said before anything opens it.
bool something_at(const fs::path& path) { return core::regular_file_at(path); }

// How errors name the previous advisory, read from the file at `path`.
std::string previous_name(const fs::path& path) { return "the previous advisory " + path.string(); }

// `advisory`, read from `path`, when it is a previous advisory at all.
core::json checked_previous(core::json advisory, const fs::path& path) {
  const std::string name = previous_name(path);
  if (!advisory.is_object()) throw core::wrong_kind(name, "a JSON map", advisory);
  // Every advisory phase 5 writes has both: a file without them (an empty
  // map, the evidence file) is some other file, which compared as an
  // advisory without changes would pass for a check of a fix.
  core::required_text(advisory, "advisory_id", name);
  core::required_list(advisory, "changes", name);
  return advisory;
}

core::json verification_record(const std::string& scope, const core::json& before, const core::json& after,
                               const core::json& diff) {
  core::json ids = core::json::object();
  ids["before"] = core::value_or(before, "advisory_id", values::kNull);
  ids["after"] = core::value_or(after, "advisory_id", values::kNull);

  const std::size_t total_before = render::change_count(before, "the previous advisory");
  // A change left out now because it is accepted is not resolved: the rate
  // is of the others.
  const std::size_t counted = render::counted_changes(total_before, diff);
  core::json summary = core::json::object();
  summary["total_before"] = total_before;
  for (const char* key : kDiffLists) summary[key] = diff[key].size();
  if (counted > 0) {
    summary["resolution_rate"] = static_cast<double>(diff["resolved"].size()) / static_cast<double>(counted);
  } else {
    summary["resolution_rate"] = 0;
  }

  core::json record = core::json::object();
  record["verification_id"] = _content_hash(ids);
  record["before_advisory_id"] = ids["before"];
  record["after_advisory_id"] = ids["after"];
  record["scope"] = scope;
  record["generated_at"] = core::now_text();
  record["summary"] = std::move(summary);
  for (const char* key : kDiffLists) record[key] = diff[key];
  if (const core::json& accepted = render::accepted_since(diff); !accepted.empty()) record["accepted"] = accepted;
  return record;
}

}  // namespace

core::json Veltran::_load_previous_advisory(const fs::path& advisory_path) {
  return checked_previous(core::read_json_file(advisory_path), advisory_path);
}

core::json Veltran::_diff_advisories(const core::json& before, const core::json& after,
                                     const std::string& before_name) {
  core::as_map(before, before_name);
  core::as_map(after, "the current advisory");
  core::json diff = tavren::history::diff_advisories(before, after, {before_name, "the current advisory"});
  return core::as_map(diff, "the advisory diff");
}

core::json Veltran::verify(const std::string& scope, const std::string& previous_advisory_path) {
  // The run's files and the verification's take their names together, or
  // none does: until then every file of phase5/ is as it was.
  return committed([&](core::FileGroup& files) { return verify_into(scope, previous_advisory_path, files); });
}

core::json Veltran::verify_into(const std::string& scope, const std::string& previous_advisory_path,
                                core::FileGroup& files) {
  core::json pipeline = run_into(scope, files, /*commit=*/false);
  core::json result = core::json::object();
  const fs::path previous_path(previous_advisory_path);
  if (pipeline["status"] != "complete") {
    // Nothing to compare, but a file at the path that is no advisory is
    // still no check of a fix.
    if (something_at(previous_path)) _load_previous_advisory(previous_path);
    result["status"] = "no_current_data";
    result["message"] = "Current pipeline produced no significant changes.";
    core::json empty = core::json::object();
    for (const char* key : kDiffLists) empty[key] = core::json::array();
    result["verification"] = std::move(empty);
    return result;
  }
  core::json current = std::move(pipeline["advisory"]);

  // A path to one of the run's files reads what the run has written there,
  // as it will once the files have their names.
  const std::optional<std::string> written = files.bytes_at(previous_path);
  if (!written && !something_at(previous_path)) {
    result["status"] = "no_previous_advisory";
    result["message"] = "Previous advisory not found: " + previous_advisory_path;
    result["advisory"] = std::move(current);
    return result;
  }
  const core::json previous = written
                                  ? checked_previous(core::parse_json(*written, previous_path.string()), previous_path)
                                  : _load_previous_advisory(previous_path);
  const core::json diff = _diff_advisories(previous, current, previous_name(previous_path));
  std::string report = _format_verification_summary(previous, current, diff);
  core::json record = verification_record(scope, previous, current, diff);

  const fs::path json_path = output_path_ / "verification.json";
  const fs::path text_path = output_path_ / "verification.txt";
  // A report never stands beside the record of another run, nor either of
  // them beside the advisory of another.
  files.add(json_path, core::to_indented(record));
  files.add(text_path, report);

  core::json formats = std::move(pipeline["formats"]);
  formats["verification_json"] = values::path_text(json_path);
  formats["verification_text"] = values::path_text(text_path);
  result["status"] = "verified";
  result["advisory"] = std::move(current);
  result["verification"] = std::move(record);
  result["verification_text"] = std::move(report);
  result["formats"] = std::move(formats);
  return result;
}

}  // namespace veltran
