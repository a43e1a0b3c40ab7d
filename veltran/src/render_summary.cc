// The human summary: what is normal and what it is now, change by change,
// grouped by the event that triggered them.
#include <string>
#include <vector>

#include "core/record.h"
#include "core/truthy.h"
#include "core/utf8.h"
#include "core/errors.h"
#include "render_text.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace {

// Default for a missing "accepted_changes", so the count reads as not truthy and the line ends
// plainly.
const core::json kZero = 0;

constexpr std::size_t kShownAcceptedMetrics = 3;
constexpr std::size_t kShownPatterns = 5;

// Family labels of a list of family keys, joined by `separator`.
std::string family_labels(const core::json& families, const char* separator, const std::string& what) {
  core::as_list(families, what);
  std::string out;
  for (std::size_t i = 0; i < families.size(); ++i) {
    // The separator goes between labels only, so one family gives its label alone.
    if (i > 0) out += separator;
    out += render::one_line(family_label(core::as_text(families[i], render::nth("family", i + 1, what))));
  }
  return out;
}

std::string count_line(const core::json& summary) {
  const std::string what = "the advisory's summary";
  const core::json& significant = core::required(summary, "significant_changes", what);
  const std::string families =
      family_labels(core::required(summary, "families_affected", what), " and ", what + " families_affected");
  std::string line = core::plain_text(significant) + " significant changes detected across " + families;
  const core::json& accepted = core::value_or(summary, "accepted_changes", kZero);
  // No accepted changes (absent, zero or otherwise not truthy) ends the line here with a period.
  if (!core::truthy(accepted)) return line + ".";

  const core::json* metrics = core::list_or_none(summary, "accepted_metrics", what);
  std::string shown;
  // A missing "accepted_metrics" leaves the list empty, giving "filtered: )".
  const std::size_t total = metrics ? metrics->size() : 0;
  for (std::size_t i = 0; i < total && i < kShownAcceptedMetrics; ++i) {
    if (i > 0) shown += ", ";
    shown += render::one_line(core::as_text((*metrics)[i], render::nth("accepted metric", i + 1, what)));
  }
  // With 5 accepted metrics, the first 3 are shown followed by " +2 more".
  if (total > kShownAcceptedMetrics) shown += " +" + std::to_string(total - kShownAcceptedMetrics) + " more";
  return line + " (" + core::plain_text(accepted) + " accepted \u2014 filtered: " + shown + ").";
}

void append_group(std::vector<std::string>& lines, const core::json& group, std::size_t number) {
  const std::string what = render::nth("event group", number, "the advisory");
  core::as_map(group, what);
  const core::json& count = core::required(group, "signal_count", what);
  // Groups of more than one signal get an event header and indented changes. Otherwise only the
  // group's "primary" change is shown, with the default indent and no header.
  if (core::as_number(count, core::name_of_key(what, "signal_count")) > 1) {
    const std::string families = family_labels(core::required(group, "families", what), ", ", what + " families");
    const core::json& changes = core::required_list(group, "changes", what);
    lines.push_back("Event " + std::to_string(number) + " (" + core::plain_text(count) + " signals across " +
                    families + "):");
    for (const core::json& change : changes) Veltran::_append_change_lines(lines, change, "  ");
  } else {
    Veltran::_append_change_lines(lines, core::required(group, "primary", what));
  }
  // Each group is followed by one blank line.
  lines.emplace_back();
}

void append_patterns(std::vector<std::string>& lines, const core::json& advisory, const char* key,
                     const char* heading) {
  const core::json* patterns = core::list_or_none(advisory, key, "the advisory");
  if (patterns == nullptr || patterns->empty()) return;
  const std::vector<std::string> shown = render::pattern_lines(*patterns, kShownPatterns);
  // The heading counts the lines returned, which may be fewer than the patterns in the list.
  lines.push_back(std::string(heading) + " (" + std::to_string(shown.size()) + ")");
  lines.emplace_back();
  for (const std::string& line : shown) {
    lines.push_back("  " + line);
    lines.emplace_back();
  }
}

}  // namespace

std::string Veltran::_format_human_summary(const core::json& advisory) {
  const std::string what = "the advisory";
  core::as_map(advisory, what);
  const core::json& scope = core::required(advisory, "scope", what);
  const core::json& period = core::as_map(core::required(advisory, "period", what), what + " period");
  const std::string& from = core::required_text(period, "from", what + " period");
  const std::string& to = core::required_text(period, "to", what + " period");
  const core::json& summary = core::as_map(core::required(advisory, "summary", what), what + " summary");
  const double significant = core::required_number(summary, "significant_changes", what + " summary");

  std::vector<std::string> lines;
  lines.push_back("Tavren Advisory \u2014 " + render::one_line(core::plain_text(scope)));
  lines.push_back("Period: " + render::one_line(core::utf8_prefix(from, 10)) + " to " +
                  render::one_line(core::utf8_prefix(to, 10)));
  lines.emplace_back();
  lines.push_back(count_line(summary));

  const core::json* groups = core::list_or_none(advisory, "event_groups", what);
  const std::size_t group_count = groups ? groups->size() : 0;
  // The note appears only when groups merge changes: 7 changes in 3 groups adds it, 3 in 3 does
  // not.
  if (group_count != 0 && static_cast<double>(group_count) < significant) {
    lines.push_back("(Grouped into " + std::to_string(group_count) + " trigger events)");
  }
  lines.emplace_back();

  // When event groups are present they replace the flat list, and "changes" is only required when
  // there are none.
  if (group_count != 0) {
    for (std::size_t i = 0; i < group_count; ++i) append_group(lines, (*groups)[i], i + 1);
  } else {
    const core::json& changes = core::required_list(advisory, "changes", what);
    for (const core::json& change : changes) {
      _append_change_lines(lines, change);
      lines.emplace_back();
    }
  }

  // Known patterns come before new candidates; each block is left out when its list is absent or
  // empty.
  append_patterns(lines, advisory, "pattern_matches", "KNOWN PATTERNS");
  append_patterns(lines, advisory, "candidate_patterns", "NEW PATTERNS");

  static constexpr render::CountWord kEvidence[] = {
      {"commits", " commits"},
      {"files_affected", " files"},
      {"tests_impacted", " failing tests"},
      {"dependencies_changed", " dependencies"},
  };
  const std::string evidence = render::evidence_counts(render::evidence_of(advisory), kEvidence);
  // The evidence line follows the last block directly, with no blank line of its own.
  if (!evidence.empty()) lines.push_back("Evidence: " + evidence);
  return render::join_lines(lines);
}

}  // namespace veltran
