// The chat message.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "render_fixture.h"
#include "veltran/veltran.h"

namespace veltran {
namespace {

using core::json;
using testing_support::change_entry;

// Pins Veltran::_format_chat, which turns an advisory into a chat message. The message has a title
// with the scope and a count line from summary.significant_changes. One numbered line per change
// follows, with its severity and an optional insight, then pattern lines and one evidence line
// when there is something to show. chat_advisory and pattern build the smallest advisories and
// pattern matches the renderer reads, and every test compares the whole text. Fields from outside
// are flattened onto their line, and missing keys or a wrongly typed list throw.
json chat_advisory(json changes, json count) {
  return {{"advisory_id", "0123456789abcdef"},
          {"scope", "tavren-engine"},
          {"summary", {{"significant_changes", std::move(count)}}},
          {"changes", std::move(changes)}};
}

json pattern(const std::string& description, const char* metric, double correlation) {
  return {{"pattern_id", description},
          {"correlation", correlation},
          {"families", {"git"}},
          {"metrics", json::array({metric})},
          {"description", description},
          {"repo_count", 0}};
}

TEST(Chat, ChangesPatternsAndEvidence) {
  json spread = change_entry("git", "files_touched", 12, 4.0, 1.8);
  spread["normal"]["median"] = 3.0;
  spread["normal"]["mad"] = 1.0;
  // Four entries under a stored count of 3: the count is shown as stored.
  json advisory = chat_advisory({change_entry("ci", "run_duration", 300.0, 100.0, 4.2),
                                 change_entry("ci", "run_failed", 1, 0.1, -2.5), spread,
                                 change_entry("ci", "mystery", 5, 0, -1.2)},
                                3);
  // Only three pattern lines appear: the approved knowledge entry first, then P1 and P2, so P3 and
  // P4 are left out.
  advisory["pattern_matches"] = {pattern("P1", "a", 0.9), pattern("P2", "b", -0.8), pattern("P3", "c", 0.7),
                                 pattern("P4", "d", 0.6),
                                 {{"knowledge_id", "k"},
                                  {"confidence", "approved"},
                                  {"sources", {"security"}},
                                  {"metrics", {"critical_count"}},
                                  {"description", "Approved knowledge"}}};
  // files_affected is not counted, the empty tests_impacted adds nothing, and the counts stay
  // plural: 1 commits, 1 deps.
  advisory["evidence"] = {{"commits", {{{"sha", "abc"}}}},
                          {"files_affected", {{{"path", "a"}}}},
                          {"tests_impacted", json::array()},
                          {"dependencies_changed", {{{"name", "left-pad"}}}}};
  // run_failed at 1 against 0.1 reads 900% higher even though its deviation is -2.5, and it gets
  // no insight. The spread entry reads 300% from its median 3. Severity follows the size of the
  // deviation: 4.2 is high, -2.5 is medium, and 1.8 and -1.2 are low. "up from a usual level of 0"
  // stays lower case after the colon.
  EXPECT_EQ(Veltran::_format_chat(advisory),
            "Tavren Report \u2014 tavren-engine\n"
            "\n"
            "3 unusual changes detected:\n"
            "\n"
            "1. Build Duration: 200% higher than usual [high]\n"
            "   \u2192 Slower builds delay feedback.\n"
            "2. Build Failure: 900% higher than usual [medium]\n"
            "3. Files Changed: 300% higher than usual [low]\n"
            "   \u2192 Large changes are harder to review and more likely to hide defects.\n"
            "4. mystery: up from a usual level of 0 [low]\n"
            "\n"
            "Pattern: Approved knowledge\n"
            "Pattern: P1\n"
            "Pattern: P2\n"
            "\n"
            "Evidence: 1 commits, 1 deps");
}

TEST(Chat, CountLineAndEndings) {
  const json one = change_entry("coverage", "line_rate", 0.46, 0.5, 0.0);
  const struct {
    const char* name;
    json advisory;
    std::string expected;
  } cases[] = {
      {"one change; a deviation of 0 reads down",
       chat_advisory(json::array({one}), 1),
       "Tavren Report \u2014 tavren-engine\n\n1 unusual change detected:\n\n"
       "1. Line Coverage: 8% lower than usual [minimal]\n"
       "   \u2192 Less of the code is covered by tests."},
      {"two", chat_advisory({one, one}, 2),
       "Tavren Report \u2014 tavren-engine\n\n2 unusual changes detected:\n\n"
       "1. Line Coverage: 8% lower than usual [minimal]\n"
       "   \u2192 Less of the code is covered by tests.\n"
       "2. Line Coverage: 8% lower than usual [minimal]\n"
       "   \u2192 Less of the code is covered by tests."},
      // With no change the count line's empty line is the last line.
      {"none", chat_advisory(json::array(), 0), "Tavren Report \u2014 tavren-engine\n\n0 unusual changes detected:\n"},
  };
  // The word change is singular only for a count of 1, and no line feed follows the last change
  // line.
  for (const auto& c : cases) EXPECT_EQ(Veltran::_format_chat(c.advisory), c.expected) << c.name;
}

TEST(Chat, NoChangesThenPatternsAndEvidence) {
  json advisory = chat_advisory(json::array(), 0);
  advisory["pattern_matches"] = json::array({pattern("P1", "a", 0.5)});
  // Two entries in tests_impacted read as 2 failing tests. With no change lines, the empty line
  // after the count and the one before the patterns give three line feeds in a row.
  advisory["evidence"] = {{"tests_impacted", {json::object(), json::object()}}};
  EXPECT_EQ(Veltran::_format_chat(advisory),
            "Tavren Report \u2014 tavren-engine\n\n0 unusual changes detected:\n\n\n"
            "Pattern: P1\n\nEvidence: 2 failing tests");
}

TEST(Chat, NoPatternOrEvidenceLinesWithoutThem) {
  const std::string expected =
      "Tavren Report \u2014 tavren-engine\n\n1 unusual change detected:\n\n"
      "1. Test Count: 50% lower than usual [medium]\n"
      "   \u2192 Fewer tests ran than usual; some may have been removed or skipped.";
  json bare = chat_advisory(json::array({change_entry("testing", "total_tests", 50, 100, -2.0)}), 1);
  json empty = bare;
  empty["pattern_matches"] = json::array();
  empty["evidence"] = {
      {"commits", json::array()}, {"files_affected", {json::object()}}, {"timeline", {json::object()}}};
  json nulls = bare;
  nulls["pattern_matches"] = nullptr;
  nulls["evidence"] = nullptr;
  // Absent, empty and null pattern_matches and evidence all drop both sections, and files_affected
  // and timeline entries alone make no evidence line.
  for (const json& advisory : {bare, empty, nulls}) EXPECT_EQ(Veltran::_format_chat(advisory), expected);
}

// The chat is posted where people read it: a scope, a metric key or a stored
// description from outside can neither start a line of its own nor carry a
// control character, and a lone surrogate shows as U+FFFD.
TEST(Chat, FieldsFromOutsideStayOnTheirLine) {
  // Escape, line feed and U+2028 each become one space, so "2. Forged" stays inside item 1. In the
  // scope, U+202E is dropped outright and the three bytes of the lone surrogate become a single
  // U+FFFD.
  json advisory = chat_advisory(json::array({change_entry("ci", "m\x1b[2J\n2. Forged\u2028", 5, 0, 1.2)}), 1);
  advisory["scope"] = "shop\u202e\xed\xa0\x80";
  // ESC and BEL turn into spaces and CR LF into two, so the second "Pattern:" follows on the same
  // line.
  advisory["pattern_matches"] = json::array({pattern("\x1b]8;;http://x\x07link\r\nPattern: forged", "a", 0.5)});
  EXPECT_EQ(Veltran::_format_chat(advisory),
            "Tavren Report \u2014 shop\ufffd\n\n1 unusual change detected:\n\n"
            "1. m [2J 2. Forged : up from a usual level of 0 [low]\n"
            "\n"
            "Pattern:  ]8;;http://x link  Pattern: forged");
}

TEST(Chat, RefusesIncompleteAdvisories) {
  const json full = chat_advisory(json::array({change_entry("ci", "run_duration", 300.0, 100.0, 4.2)}), 1);
  for (const char* pointer : {"/scope", "/summary", "/summary/significant_changes", "/changes", "/changes/0/metric",
                              "/changes/0/current", "/changes/0/normal", "/changes/0/normal/mean",
                              "/changes/0/deviation_stddev"}) {
    json advisory = full;
    const json::json_pointer where(pointer);
    // parent_pointer() and back() split a pointer so erase removes only its last key:
    // "/changes/0/metric" erases metric from the first change, and "/scope" erases from the whole
    // advisory through the empty root pointer.
    advisory[where.parent_pointer()].erase(where.back());
    EXPECT_THROW(Veltran::_format_chat(advisory), core::KeyError) << pointer;
  }
  json not_a_list = full;
  // A string in pattern_matches is not treated like null or absence; it throws core::TypeError.
  not_a_list["pattern_matches"] = "many";
  EXPECT_THROW(Veltran::_format_chat(not_a_list), core::TypeError);
}

}  // namespace
}  // namespace veltran
