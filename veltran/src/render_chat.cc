// The chat message: a short text to post where the team talks, one numbered
// line per change, a few patterns and a count of the evidence.
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/record.h"
#include "render_text.h"
#include "tavren/friendly.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace {

// How many patterns the chat message lists; the summary shows more.
constexpr std::size_t kShownPatterns = 3;

}  // namespace

std::string Veltran::_format_chat(const core::json& advisory) {
  const std::string what = "the advisory";
  core::as_map(advisory, what);
  const core::json& scope = core::required(advisory, "scope", what);
  const core::json& summary = core::as_map(core::required(advisory, "summary", what), what + " summary");
  const core::json& count = core::required(summary, "significant_changes", what + " summary");
  const core::json& changes = core::required_list(advisory, "changes", what);

  std::vector<std::string> lines;
  lines.push_back("Tavren Report \u2014 " + render::one_line(core::plain_text(scope)));
  lines.emplace_back();
  // Only a numeric 1 makes the word singular; a text "1" or 1.5 reads "changes".
  const bool one = count.is_number() && count.get<double>() == 1;
  lines.push_back(core::plain_text(count) + " unusual change" + (one ? "" : "s") + " detected:");
  lines.emplace_back();

  for (std::size_t i = 0; i < changes.size(); ++i) {
    const core::json& change = changes[i];
    // Names the change by its 1-based position, so errors point at the right entry.
    const std::string change_what = render::nth(render::change_name(change), i + 1, what);
    core::as_map(change, change_what);
    const core::json& metric = core::required(change, "metric", change_what);
    const std::string& metric_key = core::as_text(metric, change_what + " metric");
    const core::json& current = core::required(change, "current", change_what);
    const core::json& centre = render::centre(change, change_what);
    const core::json& deviation = core::required(change, "deviation_stddev", change_what);
    const std::string risk = render::risk_label(deviation);
    const std::string phrase = tavren::friendly::relative_change(current, centre);
    // The line number shown matches the position used in error messages.
    lines.push_back(std::to_string(i + 1) + ". " + render::one_line(metric_label(metric_key)) + ": " + phrase +
                    " [" + risk + "]");
    const auto insight = tavren::friendly::metric_insight(metric, render::direction(change, change_what));
    // No arrow line when there is no insight or it is empty.
    if (insight && !insight->empty()) lines.push_back("   \u2192 " + *insight);
  }

  const core::json* patterns = core::list_or_none(advisory, "pattern_matches", what);
  // An absent or empty list adds neither the patterns nor their blank line.
  if (patterns != nullptr && !patterns->empty()) {
    lines.emplace_back();
    for (const std::string& line : render::pattern_lines(*patterns, kShownPatterns)) {
      lines.push_back("Pattern: " + line);
    }
  }

  // Each entry pairs an evidence key with the words that follow its count.
  static constexpr render::CountWord kParts[] = {
      {"commits", " commits"},
      {"tests_impacted", " failing tests"},
      {"dependencies_changed", " deps"},
  };
  const std::string parts = render::evidence_counts(render::evidence_of(advisory), kParts);
  // When the counts come back empty, the Evidence block and its blank line are both left out.
  if (!parts.empty()) {
    lines.emplace_back();
    lines.push_back("Evidence: " + parts);
  }
  return render::join_lines(lines);
}

}  // namespace veltran
