// The verification report: which of the changes flagged before are resolved,
// which are still unusual, and what is new or back.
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

// Fallbacks used when an advisory lacks an identifier or a scope.
const core::json kUnknownId = "?";
const core::json kUnknownScope = "unknown";

// An advisory's identifier as shown: "?" when it has none.
const std::string& shown_id(const core::json& advisory, const std::string& what) {
  // The fallback only covers a missing key; a present non-text identifier raises an error.
  return core::as_text(core::value_or(advisory, "advisory_id", kUnknownId), what + " advisory_id");
}

// "Version Control / Files Changed" for a diff entry.
std::string labels(const core::json& entry, const std::string& what) {
  core::as_map(entry, what);
  const std::string& family = core::as_text(core::required(entry, "family", what), what + " family");
  const std::string& metric = core::as_text(core::required(entry, "metric", what), what + " metric");
  return render::one_line(family_label(family)) + " / " + render::one_line(metric_label(metric));
}

// One section of the report: the diff key it lists, its header, a function for the line's tail,
// and the leading symbol.
struct Section {
  const char* key;
  const char* header;
  // The entry line after its symbol and labels.
  std::string (*rest)(const core::json& entry, const std::string& what);
  const char* symbol;
};

// The order of this table is the order of the sections in the report.
constexpr Section kSections[] = {
    {"resolved", "RESOLVED:",
     [](const core::json&, const std::string&) { return std::string(" \u2014 back to normal"); }, "  \u2705 "},
    {"persisting", "STILL UNUSUAL:",
     [](const core::json& entry, const std::string& what) {
       const std::string risk = render::risk_description(core::required(entry, "now_deviation", what));
       const bool improving = core::truthy(core::required(entry, "improved", what));
       return " \u2014 still " + risk + (improving ? " (improving)" : " (not improving)");
     },
     "  \u26a0\ufe0f  "},
    {"new", "NEW OBSERVATIONS:",
     [](const core::json& entry, const std::string& what) {
       return " \u2014 " + render::risk_description(core::required(entry, "deviation_stddev", what)) + " (new)";
     },
     "  \U0001f535 "},
    {"regressions", "REGRESSIONS:",
     [](const core::json& entry, const std::string& what) {
       return " \u2014 " + render::risk_description(core::required(entry, "deviation_stddev", what)) +
              " (was normal before)";
     },
     "  \U0001f534 "},
};

}  // namespace

std::string Veltran::_format_verification_summary(const core::json& before, const core::json& after,
                                                  const core::json& diff) {
  core::as_map(before, "the previous advisory");
  core::as_map(after, "the current advisory");
  core::as_map(diff, "the advisory diff");
  // Previous changes that are accepted now count neither as resolved nor
  // against the rate: `total_before` stands for the others.
  const std::size_t total_before =
      render::counted_changes(render::change_count(before, "the previous advisory"), diff);
  const core::json& accepted = render::accepted_since(diff);
  const std::string& before_id = shown_id(before, "the previous advisory");
  const std::string& after_id = shown_id(after, "the current advisory");
  // Both lists are required in the diff even when empty; a missing one raises an error.
  const std::size_t resolved = core::required_list(diff, "resolved", "the advisory diff").size();
  const std::size_t fresh = core::required_list(diff, "new", "the advisory diff").size();

  std::vector<std::string> lines;
  lines.push_back("Fix Verification Report \u2014 " +
                  render::one_line(core::plain_text(core::value_or(after, "scope", kUnknownScope))));
  lines.push_back("Comparing: " + render::one_line(core::utf8_prefix(before_id, 8)) + " \u2192 " +
                  render::one_line(core::utf8_prefix(after_id, 8)));
  lines.emplace_back();
  // Claims everything resolved only when nothing new appeared, all counted changes resolved, and
  // either something was resolved or nothing was accepted. With 0 previous changes, 0 new and 2
  // accepted, it falls to the last branch: "No changes resolved (0 still active, 2 accepted)."
  if (resolved == total_before && fresh == 0 && (resolved > 0 || accepted.empty())) {
    lines.emplace_back("ALL ISSUES RESOLVED. No new issues detected.");
  } else if (resolved > 0) {
    // A partial result, such as "2 of 5 flagged changes resolved."
    lines.push_back(std::to_string(resolved) + " of " + std::to_string(total_before) + " flagged changes resolved.");
  } else {
    lines.push_back("No changes resolved (" + std::to_string(total_before) + " still active" +
                    (accepted.empty() ? "" : ", " + std::to_string(accepted.size()) + " accepted") + ").");
  }
  lines.emplace_back();

  for (const Section& section : kSections) {
    // Every section key is required, so a diff missing "persisting" fails here even if it has
    // nothing to report.
    const core::json& entries = core::required_list(diff, section.key, "the advisory diff");
    // Empty sections leave no header and no blank line.
    if (entries.empty()) continue;
    lines.emplace_back(section.header);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string what = render::nth(std::string(section.key) + " entry", i + 1, "the advisory diff");
      const std::string names = labels(entries[i], what);
      // Symbol, then the family and metric labels, then the section's own tail.
      lines.push_back(section.symbol + names + section.rest(entries[i], what));
    }
    lines.emplace_back();
  }
  if (!accepted.empty()) {
    lines.emplace_back("ACCEPTED:");
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      const std::string what = render::nth("accepted entry", i + 1, "the advisory diff");
      lines.push_back("  \u26aa " + labels(accepted[i], what) + " \u2014 accepted as the new normal");
    }
    lines.emplace_back();
  }

  // The guard avoids dividing by zero; 3 resolved of 4 gives "Resolution rate: 75% (3/4)".
  if (total_before > 0) {
    const double percent = static_cast<double>(resolved) / static_cast<double>(total_before) * 100.0;
    lines.push_back("Resolution rate: " + core::format_fixed(percent, 0) + "% (" + std::to_string(resolved) + "/" +
                    std::to_string(total_before) + ")");
  }
  return render::join_lines(lines);
}

}  // namespace veltran
