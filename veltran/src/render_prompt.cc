// The investigation prompt: a ready-made request to an AI assistant to look
// into the drift, with the evidence it needs.
#include <cmath>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/numfmt.h"
#include "core/record.h"
#include "core/truthy.h"
#include "core/utf8.h"
#include "render_text.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace {

using render::one_line;

// Each section of the prompt lists at most this many records; the rest are dropped silently.
constexpr std::size_t kShownCommits = 10;
constexpr std::size_t kShownTests = 10;
constexpr std::size_t kShownDependencies = 10;
constexpr std::size_t kShownTimeline = 15;
constexpr std::size_t kShownFiles = 5;
// Commit messages are cut to this many characters after taking their first line.
constexpr std::size_t kMessageChars = 80;

// Appended after the evidence sections; its two leading line feeds set the questions apart.
constexpr std::string_view kClosing =
    "\n\nInvestigate this drift:\n"
    "1. Which commit(s) introduced the pattern shift?\n"
    "2. Was this change intentional (new feature, refactor) or unintentional (AI drift, accidental complexity)?\n"
    "3. If unintentional, what is the minimal course correction?\n";

// A field shown as it stands: a text, or another value in its text form.
std::string shown(const core::json& map, const char* key, const std::string& what) {
  // The key is required, so a missing field raises an error naming `what`, not an empty text.
  return one_line(core::plain_text(core::required(map, key, what)));
}

// A text that may be absent or null (then empty); any other kind is refused.
std::string_view optional_text(const core::json& map, const char* key, const std::string& what) {
  const core::json* value = core::lookup(map, key);
  // Absent and null both read as empty; a number or other non-text value is refused by `as_text`.
  if (value == nullptr || value->is_null()) return {};
  return core::as_text(*value, core::name_of_key(what, key));
}

// Without a line feed, `find` returns npos and `substr(0, npos)` keeps the whole text;
// "fix\ndetails" gives "fix".
std::string_view before_line_feed(std::string_view text) { return text.substr(0, text.find('\n')); }

std::string drift_line(const core::json& change, const std::string& what) {
  core::as_map(change, what);
  const std::string& family = core::as_text(core::required(change, "family", what), what + " family");
  const std::string& metric = core::as_text(core::required(change, "metric", what), what + " metric");
  std::string suffix;
  // A missing trigger reads as null and is not truthy, so such changes get no commit suffix.
  const core::json& trigger = core::value_or(change, "trigger_commit", values::kNull);
  if (core::truthy(trigger)) {
    // The commit is shown by its first 8 characters.
    const std::string sha(core::utf8_prefix(core::as_text(trigger, what + " trigger_commit"), 8));
    const std::string_view first = before_line_feed(optional_text(change, "commit_message", what));
    suffix = " [commit " + one_line(sha);
    // A message with an empty first line still gets the commit but no ": " part.
    if (!first.empty()) suffix += ": " + one_line(first);
    suffix += "]";
  }
  const core::json& normal = core::as_map(core::required(change, "normal", what), what + " normal");
  const double mean = core::required_number(normal, "mean", what + " normal");
  const double current = core::required_number(change, "current", what);
  const double deviation = core::required_number(change, "deviation_stddev", what);
  // The deviation loses its sign and keeps one decimal, so -2.34 shows as "2.3 stddev deviation".
  return "- " + one_line(family_label(family)) + " / " + one_line(metric_label(metric)) + ": normally " +
         core::format_sig4(mean) + ", now " + core::format_sig4(current) + " (" +
         core::format_fixed(std::fabs(deviation), 1) + " stddev deviation)" + suffix;
}

// A section of the evidence: its heading and one line per shown record, or
// nothing when the list is absent or empty.
template <typename LineOf>
void append_section(std::vector<std::string>& lines, const core::json& evidence, const char* key,
                    const char* heading, const char* record, std::size_t shown_count, LineOf line_of) {
  const core::json* list = core::list_or_none(evidence, key, "the evidence");
  // An absent or empty list adds nothing, not even its heading.
  if (list == nullptr || list->empty()) return;
  lines.emplace_back(heading);
  for (std::size_t i = 0; i < list->size() && i < shown_count; ++i) {
    // Each record is named by its 1-based position for error messages, and must be a map.
    const std::string what = render::nth(record, i + 1, "the evidence");
    lines.push_back("  " + line_of(core::as_map((*list)[i], what), what));
  }
}

std::string commit_line(const core::json& commit, const std::string& what) {
  const std::string& sha = core::required_text(commit, "sha", what);
  const std::string_view message = before_line_feed(optional_text(commit, "message", what));
  std::string files;
  // A commit without "files_changed" still gets "(files: )" with nothing inside.
  if (const core::json* changed = core::list_or_none(commit, "files_changed", what)) {
    for (std::size_t i = 0; i < changed->size() && i < kShownFiles; ++i) {
      if (i > 0) files += ", ";
      // Only the first `kShownFiles` paths are listed, joined by ", ", with no count of the rest.
      files += one_line(core::as_text((*changed)[i], render::nth("changed file", i + 1, what)));
    }
  }
  return one_line(core::utf8_prefix(sha, 8)) + " \u2014 " + one_line(core::utf8_prefix(message, kMessageChars)) +
         " (files: " + files + ")";
}

}  // namespace

std::string Veltran::_format_investigation_prompt(const core::json& advisory) {
  const std::string what = "the advisory";
  core::as_map(advisory, what);
  const core::json& period = core::as_map(core::required(advisory, "period", what), what + " period");
  const core::json& scope = core::required(advisory, "scope", what);
  const core::json& changes = core::required_list(advisory, "changes", what);

  std::vector<std::string> drift;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    drift.push_back(drift_line(changes[i], render::nth(render::change_name(changes[i]), i + 1, what)));
  }

  const core::json& evidence = render::evidence_of(advisory);
  std::vector<std::string> sections;
  // Sections appear in this fixed order: commits, tests, dependencies, then the timeline.
  append_section(sections, evidence, "commits", "COMMITS:", "commit record", kShownCommits, commit_line);
  append_section(sections, evidence, "tests_impacted", "TESTS AFFECTED:", "test record", kShownTests,
                 [](const core::json& test, const std::string& w) {
                   return shown(test, "name", w) + " \u2014 " + shown(test, "status_now", w);
                 });
  append_section(sections, evidence, "dependencies_changed", "DEPENDENCIES:", "dependency record",
                 kShownDependencies, [](const core::json& dep, const std::string& w) {
                   return shown(dep, "name", w) + " " + shown(dep, "version", w) + " (" + shown(dep, "change", w) +
                          ")";
                 });
  append_section(sections, evidence, "timeline", "TIMELINE:", "timeline entry", kShownTimeline,
                 [](const core::json& entry, const std::string& w) {
                   const std::string& timestamp = core::required_text(entry, "timestamp", w);
                   // The timestamp is cut to 16 characters, the date and minutes for a typical ISO
                   // text.
                   return one_line(core::utf8_prefix(timestamp, 16)) + " [" + shown(entry, "family", w) + "] " +
                          shown(entry, "event", w);
                 });

  const std::string& from = core::required_text(period, "from", what + " period");
  const std::string& to = core::required_text(period, "to", what + " period");
  // Both period bounds are cut to 10 characters, which keeps the date of an ISO timestamp.
  std::string out = "Development pattern shift detected in " + one_line(core::plain_text(scope)) + " during " +
                    one_line(core::utf8_prefix(from, 10)) + " to " + one_line(core::utf8_prefix(to, 10));
  out += ".\n\nDRIFT SIGNALS:\n";
  out += render::join_lines(drift);
  out += "\n\n";
  // Sections follow the drift lines after one blank line; when there are none, the closing
  // questions come straight after.
  out += render::join_lines(sections);
  out += kClosing;
  return out;
}

}  // namespace veltran
