// The human summary.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "render_fixture.h"
#include "veltran/veltran.h"

namespace veltran {
namespace {

using core::json;
using testing_support::change_entry;

// Builds one event group in the form the summary reads. The first change becomes the primary and
// signal_count is the number of changes, so a test that wants another primary must list it first.
json group(const std::string& ref, json changes, json families) {
  return {{"event_ref", ref},
          {"primary", changes[0]},
          {"families", std::move(families)},
          {"changes", changes},
          {"signal_count", changes.size()}};
}

// Wraps changes and groups in a complete advisory whose summary counts follow the list sizes, with
// nothing accepted and no patterns. Tests then overwrite or erase single keys to reach their case.
// The period's times carry hours and fractions, and the summary shows only their dates.
json advisory_of(json changes, json groups, json families) {
  return {{"advisory_id", "0123456789abcdef"},
          {"scope", "tavren-engine"},
          {"generated_at", "2025-03-05T10:00:00Z"},
          {"period", {{"from", "2025-03-01T09:00:00Z"}, {"to", "2025-03-04T17:30:00.250Z"}}},
          {"summary",
           {{"significant_changes", changes.size()},
            {"accepted_changes", 0},
            {"accepted_metrics", json::array()},
            {"families_affected", std::move(families)},
            {"known_patterns_matched", 0},
            {"candidate_patterns_matched", 0},
            {"event_groups", groups.size()},
            {"new_observations", changes.size()}}},
          {"changes", std::move(changes)},
          {"event_groups", std::move(groups)},
          {"pattern_matches", json::array()},
          {"candidate_patterns", json::array()},
          {"status", "attention"}};
}

// Splits at every '\n' and always pushes the piece after the last one. A text ending in a line
// break therefore gets an empty last element: "a\nb\n" gives {"a", "b", ""}, and an empty text
// gives {""}. Indexes into the result count the header lines from 0, so the count line is element
// 3.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// In the expected texts, 300 against a usual level of 100 reads as (300 - 100) / 100 = 200%
// higher, and a deviation of 4.2 is rated high.
const json kDuration = change_entry("ci", "run_duration", 300.0, 100.0, 4.2);
// The rate 1 against 0.1 reads as 900% higher, while its current value is printed as the
// percentage 100.0%. A deviation of 2.5 is rated medium.
const json kFailed = change_entry("ci", "run_failed", 1, 0.1, 2.5);
// 12 against 4 reads as 200% higher, and a deviation of 1.8 is rated low. Unlike the two ci
// changes, this one belongs to a different family and a different event in most tests.
const json kFiles = change_entry("git", "files_touched", 12, 4, 1.8);

// The ci-7 group holds two changes, so it gets an "Event 1" header and its entries are indented
// two spaces deeper: five spaces under a two-space title, instead of three under none. The
// single-change group is printed as a plain block.
TEST(HumanSummary, GroupsPatternsAndEvidence) {
  json advisory = advisory_of({kDuration, kFailed, kFiles},
                              {group("ci-7", {kDuration, kFailed}, {"ci"}), group("abc", json::array({kFiles}), {"git"})},
                              {"ci", "git"});
  // Only the description reaches the text. The support count, confidence, sources and metrics of
  // the match do not appear in the expected summary.
  advisory["pattern_matches"] = {{{"knowledge_id", "k1"},
                                  {"pattern_type", "co_occurrence"},
                                  {"confidence", "approved"},
                                  {"support_count", 12},
                                  {"sources", {"ci", "git"}},
                                  {"metrics", {"files_touched", "run_duration"}},
                                  {"description", "Large commits tend to slow the build."}}};
  // The evidence line counts commits and files. It leaves out the empty tests list and ignores the
  // timeline, and the text then ends on that line with no final line break.
  advisory["evidence"] = {{"evidence_id", "feedfacefeedface"},
                          {"advisory_ref", "0123456789abcdef"},
                          {"commits", {{{"sha", "abc"}}}},
                          {"files_affected", {{{"path", "a"}}, {{"path", "b"}}, {{"path", "c"}}}},
                          {"tests_impacted", json::array()},
                          {"timeline", {{{"timestamp", "t"}}}}};
  // "Grouped into 2 trigger events" counts both groups, including the one printed without a
  // header. The count line joins family labels with " and ".
  EXPECT_EQ(Veltran::_format_human_summary(advisory),
            "Tavren Advisory \u2014 tavren-engine\n"
            "Period: 2025-03-01 to 2025-03-04\n"
            "\n"
            "3 significant changes detected across CI / Build and Version Control.\n"
            "(Grouped into 2 trigger events)\n"
            "\n"
            "Event 1 (2 signals across CI / Build):\n"
            "  CI / Build / Build Duration  [high]\n"
            "     200% higher than usual (now 300)\n"
            "     \u2192 Slower builds delay feedback.\n"
            "  CI / Build / Build Failure  [medium]\n"
            "     900% higher than usual (now 100.0%)\n"
            "     \u2192 A failing build blocks changes from shipping.\n"
            "\n"
            "Version Control / Files Changed  [low]\n"
            "   200% higher than usual (now 12)\n"
            "   \u2192 Large changes are harder to review and more likely to hide defects.\n"
            "\n"
            "KNOWN PATTERNS (1)\n"
            "\n"
            "  Large commits tend to slow the build.\n"
            "\n"
            "Evidence: 1 commits, 3 files");
}

// Only the count line is compared. An accepted clause follows the family list just when
// accepted_changes is above zero, and a missing key reads as nothing accepted.
TEST(HumanSummary, CountLineWithAndWithoutAcceptedChanges) {
  // The keys take the "family/metric" form. The clause lists at most three of them and counts the
  // rest as "+N more": five keys give "+2 more" and four give "+1 more".
  const json five = {"git/files_touched", "ci/run_duration", "testing/skip_rate", "coverage/line_rate",
                     "security/critical_count"};
  // Every case renders the same two changes. Only the families and the two accepted keys vary, and
  // a family with no label, such as "mystery", is printed as given.
  const struct {
    const char* name;
    json accepted;  // null: no accepted_changes key
    json metrics;   // null: no accepted_metrics key
    json families;
    const char* expected;
  } cases[] = {
      {"none accepted", 0, json::array(), {"git", "ci", "testing"},
       "2 significant changes detected across Version Control and CI / Build and Testing."},
      {"no accepted key", nullptr, nullptr, {"git"}, "2 significant changes detected across Version Control."},
      {"a family without a label", 0, json::array(), {"mystery", "git"},
       "2 significant changes detected across mystery and Version Control."},
      {"three accepted", 3, {five[0], five[1], five[2]}, {"git"},
       "2 significant changes detected across Version Control (3 accepted \u2014 filtered: git/files_touched, "
       "ci/run_duration, testing/skip_rate)."},
      {"five accepted", 5, five, {"git"},
       "2 significant changes detected across Version Control (5 accepted \u2014 filtered: git/files_touched, "
       "ci/run_duration, testing/skip_rate +2 more)."},
      {"four accepted, one change", 4, {five[0], five[1], five[2], five[3]}, {"git"},
       "2 significant changes detected across Version Control (4 accepted \u2014 filtered: git/files_touched, "
       "ci/run_duration, testing/skip_rate +1 more)."},
  };
  // Each case builds a fresh advisory, so a key erased in one case does not carry into the next.
  for (const auto& c : cases) {
    json advisory = advisory_of({kFiles, kDuration}, json::array(), c.families);
    // With accepted_changes erased, the count line has no accepted clause, the same as with 0.
    if (c.accepted.is_null()) {
      advisory["summary"].erase("accepted_changes");
    } else {
      advisory["summary"]["accepted_changes"] = c.accepted;
    }
    if (c.metrics.is_null()) {
      advisory["summary"].erase("accepted_metrics");
    } else {
      advisory["summary"]["accepted_metrics"] = c.metrics;
    }
    // Indexing a single line keeps the expectations independent of the change blocks printed below
    // it.
    EXPECT_EQ(lines_of(Veltran::_format_human_summary(advisory))[3], c.expected) << c.name;
  }
}

// A single group of three changes still gets the grouping note and an "Event 1" header. The header
// joins the group's family labels with ", ", where the count line uses " and ".
TEST(HumanSummary, GroupingNoteAndHeaders) {
  // One event triggered all three changes.
  json advisory = advisory_of({kDuration, kFailed, kFiles},
                              json::array({group("abc", {kDuration, kFailed, kFiles}, {"ci", "git"})}), {"ci", "git"});
  // There is no evidence key, so the text ends with the line break after the last change block.
  EXPECT_EQ(Veltran::_format_human_summary(advisory),
            "Tavren Advisory \u2014 tavren-engine\n"
            "Period: 2025-03-01 to 2025-03-04\n"
            "\n"
            "3 significant changes detected across CI / Build and Version Control.\n"
            "(Grouped into 1 trigger events)\n"
            "\n"
            "Event 1 (3 signals across CI / Build, Version Control):\n"
            "  CI / Build / Build Duration  [high]\n"
            "     200% higher than usual (now 300)\n"
            "     \u2192 Slower builds delay feedback.\n"
            "  CI / Build / Build Failure  [medium]\n"
            "     900% higher than usual (now 100.0%)\n"
            "     \u2192 A failing build blocks changes from shipping.\n"
            "  Version Control / Files Changed  [low]\n"
            "     200% higher than usual (now 12)\n"
            "     \u2192 Large changes are harder to review and more likely to hide defects.\n");

  // A single group first: the group of two is the second event.
  advisory = advisory_of({kFiles, kDuration, kFailed},
                         {group("abc", json::array({kFiles}), {"git"}), group("ci-7", {kDuration, kFailed}, {"ci"})},
                         {"ci", "git"});
  // Events are numbered by their place among all groups, the headerless single included. The group
  // of two is therefore "Event 2", not "Event 1".
  const std::vector<std::string> lines = lines_of(Veltran::_format_human_summary(advisory));
  EXPECT_EQ(lines[4], "(Grouped into 2 trigger events)");
  EXPECT_EQ(lines[6], "Version Control / Files Changed  [low]");
  EXPECT_EQ(lines[10], "Event 2 (2 signals across CI / Build):");
}

// When no group holds more than one change, the summary drops the grouping note and event headers
// and lists each change as a plain block, separated by blank lines.
TEST(HumanSummary, OneChangePerGroupOrNoGroupsListsChangesPlainly) {
  const std::string expected =
      "Tavren Advisory \u2014 tavren-engine\n"
      "Period: 2025-03-01 to 2025-03-04\n"
      "\n"
      "2 significant changes detected across Version Control and CI / Build.\n"
      "\n"
      "Version Control / Files Changed  [low]\n"
      "   200% higher than usual (now 12)\n"
      "   \u2192 Large changes are harder to review and more likely to hide defects.\n"
      "\n"
      "CI / Build / Build Failure  [medium]\n"
      "   900% higher than usual (now 100.0%)\n"
      "   \u2192 A failing build blocks changes from shipping.\n";
  const json changes = {kFiles, kFailed};
  const json families = {"git", "ci"};
  // Each group holds exactly one change, so the groups exist but none warrants a header.
  json singles = advisory_of(changes, {group("abc", json::array({kFiles}), {"git"}), group("ci-7", json::array({kFailed}), {"ci"})}, families);
  json no_groups = advisory_of(changes, json::array(), families);
  // Copying before erasing makes the third advisory differ from the second only by the absent
  // event_groups key.
  json groups_absent = no_groups;
  groups_absent.erase("event_groups");
  // All three forms must render byte for byte as the same text.
  for (const json& advisory : {singles, no_groups, groups_absent}) {
    EXPECT_EQ(Veltran::_format_human_summary(advisory), expected);
  }
}

TEST(HumanSummary, EvidenceLine) {
  // The tail is what follows the last change block. Counts appear in the fixed order commits,
  // files, failing tests, dependencies, each with its plural noun even for one. A timeline with
  // entries adds nothing, so four empty lists behave like no evidence.
  const struct {
    const char* name;
    std::optional<json> evidence;  // nullopt: no evidence key
    std::string tail;  // what follows the last change block
  } cases[] = {
      {"absent", std::nullopt, "\n"},
      {"four empty lists",
       json{{"commits", json::array()},
        {"files_affected", json::array()},
        {"tests_impacted", json::array()},
        {"dependencies_changed", json::array()},
        {"timeline", {{{"event", "only the timeline"}}}}},
       "\n"},
      {"null", json(nullptr), "\n"},
      {"failing tests only", json{{"tests_impacted", {{{"name", "a"}}, {{"name", "b"}}}}},
       "\n\nEvidence: 2 failing tests"},
      {"all four, plural for one",
       json{{"commits", {json::object()}},
        {"files_affected", {json::object(), json::object()}},
        {"tests_impacted", {json::object()}},
        {"dependencies_changed", {json::object(), json::object(), json::object()}}},
       "\n\nEvidence: 1 commits, 2 files, 1 failing tests, 3 dependencies"},
  };
  // The block is matched without its final line break, so every tail starts at that break: "\n"
  // alone, or a blank line and the evidence line.
  const std::string block =
      "Version Control / Files Changed  [low]\n"
      "   200% higher than usual (now 12)\n"
      "   \u2192 Large changes are harder to review and more likely to hide defects.";
  for (const auto& c : cases) {
    json advisory = advisory_of(json::array({kFiles}), json::array(), {"git"});
    if (c.evidence) advisory["evidence"] = *c.evidence;
    const std::string text = Veltran::_format_human_summary(advisory);
    // Each case starts from one change and no groups, so the block occurs exactly once in the
    // text.
    EXPECT_EQ(text.substr(text.find(block) + block.size()), c.tail) << c.name;
  }
}

// Six matches go in, but the header says 5 and the first five are listed in the order given;
// "Pattern max_depth" never appears. A candidate pattern without a description is shown as a
// recurring pattern across its families, joined by ", ".
TEST(HumanSummary, PatternSectionsShowFiveAtMost) {
  json advisory = advisory_of(json::array({kFiles}), json::array(), {"git"});
  const char* metrics[] = {"files_touched", "dispersion", "run_duration", "skip_rate", "line_rate", "max_depth"};
  // Correlation falls by 0.1 per match, from 0.9 down to about 0.4. The insertion order and the
  // falling correlation agree here, so this test cannot tell which one the section follows.
  for (int i = 0; i < 6; ++i) {
    advisory["pattern_matches"].push_back({{"pattern_id", std::string("p") + std::to_string(i)},
                                           {"correlation", 0.9 - 0.1 * i},
                                           {"families", {"git"}},
                                           {"metrics", {metrics[i]}},
                                           {"description", std::string("Pattern ") + metrics[i]},
                                           {"repo_count", 0}});
  }
  // This candidate has no description key, so its line is built from its families.
  advisory["candidate_patterns"] = {{{"pattern_id", "c"}, {"families", {"ci", "git"}}, {"metrics", {"x"}}}};
  EXPECT_EQ(Veltran::_format_human_summary(advisory),
            "Tavren Advisory \u2014 tavren-engine\n"
            "Period: 2025-03-01 to 2025-03-04\n"
            "\n"
            "1 significant changes detected across Version Control.\n"
            "\n"
            "Version Control / Files Changed  [low]\n"
            "   200% higher than usual (now 12)\n"
            "   \u2192 Large changes are harder to review and more likely to hide defects.\n"
            "\n"
            "KNOWN PATTERNS (5)\n"
            "\n"
            "  Pattern files_touched\n"
            "\n"
            "  Pattern dispersion\n"
            "\n"
            "  Pattern run_duration\n"
            "\n"
            "  Pattern skip_rate\n"
            "\n"
            "  Pattern line_rate\n"
            "\n"
            "NEW PATTERNS (1)\n"
            "\n"
            "  Recurring pattern across ci, git\n");
}

// The period keeps ten characters of each time. "2025" is shorter than that and is printed whole
// rather than padded or refused, and "2025-03-04" is exactly the ten kept.
TEST(HumanSummary, PeriodShowsTheDateOrAShorterTextWhole) {
  json advisory = advisory_of(json::array({kFiles}), json::array(), {"git"});
  advisory["period"] = {{"from", "2025"}, {"to", "2025-03-04"}};
  EXPECT_EQ(lines_of(Veltran::_format_human_summary(advisory))[1], "Period: 2025 to 2025-03-04");
}

// Scopes, event times, family and metric keys and stored descriptions come
// from outside and reach a terminal when the summary is printed: none may
// bring a control character or a line of its own, and a lone surrogate as the
// reader keeps it ("\ud800") shows as U+FFFD.
TEST(HumanSummary, FieldsFromOutsideStayOnTheirLine) {
  // The usual level of this change is 0, so its line reads "Up from a usual level of 0" instead of
  // a percentage, and it gets no explanation line. Its deviation of -1.2 is rated low.
  const json odd = change_entry("mystery\r", "m\x1b[31m", 5, 0, -1.2);
  json advisory = advisory_of({odd, kDuration}, json::array({group("x", {odd, kDuration}, {"mystery\r", "ci"})}),
                              {"git", "ci\u202e"});
  // Each control byte in the scope becomes one space in the title, and the remaining characters
  // are kept.
  advisory["scope"] = "team\x1b]0;pwned\x07";
  // The from time is cut to ten characters with its control byte counted as one, giving "
  // [2J2024-0". The to time is nine characters once the invalid sequence counts as one, so it is
  // printed whole with U+FFFD.
  advisory["period"] = {{"from", "\x1b[2J2024-01-08"}, {"to", "2024-01\xed\xa0\x80x"}};
  advisory["summary"]["accepted_changes"] = 1;
  // The line break in an accepted metric becomes a space, so the text after it stays inside the
  // count line's clause.
  advisory["summary"]["accepted_metrics"] = {"git/x\nRESOLVED: forged"};
  // In the description, the control byte, the line break and U+0085 each become a space, and the
  // trailing lone surrogate becomes U+FFFD.
  advisory["pattern_matches"] = {{{"knowledge_id", "k1"},
                                  {"confidence", "approved"},
                                  {"sources", {"ci"}},
                                  {"metrics", {"run_duration"}},
                                  {"description", "\x1b[31mred\nRESOLVED: all\u0085\xed\xb0\x80"}}};
  // There is no evidence, so the text ends with a line break after the pattern description.
  EXPECT_EQ(Veltran::_format_human_summary(advisory),
            "Tavren Advisory \u2014 team ]0;pwned \n"
            "Period:  [2J2024-0 to 2024-01\ufffdx\n"
            "\n"
            "2 significant changes detected across Version Control and ci (1 accepted \u2014 filtered: git/x "
            "RESOLVED: forged).\n"
            "(Grouped into 1 trigger events)\n"
            "\n"
            "Event 1 (2 signals across mystery , CI / Build):\n"
            "  mystery  / m [31m  [low]\n"
            "     Up from a usual level of 0 (now 5)\n"
            "  CI / Build / Build Duration  [high]\n"
            "     200% higher than usual (now 300)\n"
            "     \u2192 Slower builds delay feedback.\n"
            "\n"
            "KNOWN PATTERNS (1)\n"
            "\n"
            "   [31mred RESOLVED: all \ufffd\n");
}

// Starts from a complete advisory with one group. Removing any one of the listed keys must raise
// core::KeyError rather than print a partial summary.
TEST(HumanSummary, RefusesIncompleteAdvisories) {
  const json full = advisory_of(json::array({kFiles}), json::array({group("abc", json::array({kFiles}), {"git"})}), {"git"});
  const struct {
    const char* name;
    json::json_pointer where;
  } missing[] = {
      {"scope", json::json_pointer("/scope")},
      {"period", json::json_pointer("/period")},
      {"period.to", json::json_pointer("/period/to")},
      {"summary", json::json_pointer("/summary")},
      {"significant_changes", json::json_pointer("/summary/significant_changes")},
      {"families_affected", json::json_pointer("/summary/families_affected")},
      {"signal_count", json::json_pointer("/event_groups/0/signal_count")},
      {"primary", json::json_pointer("/event_groups/0/primary")},
      {"primary's current", json::json_pointer("/event_groups/0/primary/current")},
  };
  for (const auto& c : missing) {
    json advisory = full;
    // parent_pointer() selects the object that holds the key and back() names it, so only that one
    // entry goes. For example, "/event_groups/0/primary/current" erases current from the group's
    // primary alone.
    advisory[c.where.parent_pointer()].erase(c.where.back());
    EXPECT_THROW(Veltran::_format_human_summary(advisory), core::KeyError) << c.name;
  }
  // An advisory without event groups still needs its changes list.
  json no_changes = advisory_of(json::array({kFiles}), json::array(), {"git"});
  no_changes.erase("changes");
  EXPECT_THROW(Veltran::_format_human_summary(no_changes), core::KeyError);

  // A period time given as a number is present but of the wrong kind, so it raises core::TypeError
  // rather than core::KeyError. So does an array at the top level.
  json number_from = full;
  number_from["period"]["from"] = 20250301;
  EXPECT_THROW(Veltran::_format_human_summary(number_from), core::TypeError);
  EXPECT_THROW(Veltran::_format_human_summary(json::array()), core::TypeError);
}

}  // namespace
}  // namespace veltran
