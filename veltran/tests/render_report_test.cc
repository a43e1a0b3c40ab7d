// The verification report.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "veltran/veltran.h"

namespace veltran {
namespace {

using core::json;

// Pins Veltran::_format_verification_summary, which compares a previous advisory with a new one
// through a diff of resolved, persisting, new, regressed and, optionally, accepted changes. The
// report has a title with the new scope, the first eight characters of both identifiers and a
// verdict. One section follows per non-empty list, then a resolution rate of resolved over the
// previous changes not accepted now. entry, before_with and diff_of build the inputs: before_with
// sets how many previous changes the verdict and rate count, and kAfter is the new advisory in
// most tests.
json entry(const char* family, const char* metric) { return {{"family", family}, {"metric", metric}}; }

json before_with(std::size_t changes, json id = "a1b2c3d4e5f60718") {
  json advisory = {{"advisory_id", std::move(id)}, {"changes", json::array()}};
  for (std::size_t i = 0; i < changes; ++i) advisory["changes"].push_back(entry("git", "files_touched"));
  return advisory;
}

const json kAfter = {{"advisory_id", "9f8e7d6c5b4a3210"}, {"scope", "tavren-engine"}};

// The new list is taken as fresh because new is a C++ keyword.
json diff_of(json resolved, json persisting, json fresh, json regressions) {
  return {{"resolved", std::move(resolved)},
          {"persisting", std::move(persisting)},
          {"new", std::move(fresh)},
          {"regressions", std::move(regressions)}};
}

TEST(VerificationReport, EverythingResolved) {
  const json diff = diff_of({entry("git", "files_touched"), entry("ci", "run_duration")}, json::array(),
                            json::array(), json::array());
  // Two resolved against two previous changes, with nothing new, gives the ALL ISSUES RESOLVED
  // verdict and 2/2 = 100%.
  EXPECT_EQ(Veltran::_format_verification_summary(before_with(2), kAfter, diff),
            "Fix Verification Report \u2014 tavren-engine\n"
            "Comparing: a1b2c3d4 \u2192 9f8e7d6c\n"
            "\n"
            "ALL ISSUES RESOLVED. No new issues detected.\n"
            "\n"
            "RESOLVED:\n"
            "  \u2705 Version Control / Files Changed \u2014 back to normal\n"
            "  \u2705 CI / Build / Build Duration \u2014 back to normal\n"
            "\n"
            "Resolution rate: 100% (2/2)");
}

TEST(VerificationReport, AllFourSections) {
  json persisting = entry("ci", "run_duration");
  // Persisting entries are graded by now_deviation rather than was_deviation, and the improved
  // flag adds (improving) or (not improving).
  persisting.update({{"was_deviation", 4.2}, {"now_deviation", -2.5}, {"improved", true}});
  json worse = entry("testing", "skip_rate");
  worse.update({{"was_deviation", 1.6}, {"now_deviation", 1.9}, {"improved", false}});
  json fresh = entry("testing", "total_tests");
  fresh["deviation_stddev"] = -3.8;
  json regressed = entry("coverage", "line_rate");
  regressed["deviation_stddev"] = -2.2;
  // An unknown family and metric print as their raw keys, weird / mystery.
  json odd = entry("weird", "mystery");
  odd["deviation_stddev"] = 1.2;
  const json diff = diff_of(json::array({entry("git", "files_touched")}), {persisting, worse}, {fresh, odd}, json::array({regressed}));
  // Severity words follow the absolute deviation: 1.2 and 1.9 read slightly, 2.2 and -2.5 clearly,
  // -3.8 far. One of the three previous changes is resolved, so the rate is 1/3 = 33%.
  EXPECT_EQ(Veltran::_format_verification_summary(before_with(3), kAfter, diff),
            "Fix Verification Report \u2014 tavren-engine\n"
            "Comparing: a1b2c3d4 \u2192 9f8e7d6c\n"
            "\n"
            "1 of 3 flagged changes resolved.\n"
            "\n"
            "RESOLVED:\n"
            "  \u2705 Version Control / Files Changed \u2014 back to normal\n"
            "\n"
            "STILL UNUSUAL:\n"
            "  \u26a0\ufe0f  CI / Build / Build Duration \u2014 still clearly outside the usual range (improving)\n"
            "  \u26a0\ufe0f  Testing / Skip Rate \u2014 still slightly outside the usual range (not improving)\n"
            "\n"
            "NEW OBSERVATIONS:\n"
            "  \U0001f535 Testing / Test Count \u2014 far outside the usual range (new)\n"
            "  \U0001f535 weird / mystery \u2014 slightly outside the usual range (new)\n"
            "\n"
            "REGRESSIONS:\n"
            "  \U0001f534 Code Coverage / Line Coverage \u2014 clearly outside the usual range (was normal before)\n"
            "\n"
            "Resolution rate: 33% (1/3)");
}

TEST(VerificationReport, VerdictsAndRates) {
  json fresh = entry("ci", "run_failed");
  fresh["deviation_stddev"] = 2.0;
  const struct {
    std::size_t resolved;
    std::size_t total_before;
    json fresh;
    json regressions;
    std::size_t accepted;  // previous changes accepted now: neither resolved nor in the rate
    const char* verdict;
    const char* rate;  // "" when there is no rate line
  } cases[] = {
      {0, 0, json::array(), json::array(), 0, "ALL ISSUES RESOLVED. No new issues detected.", ""},
      {0, 0, {fresh, fresh}, json::array(), 0, "No changes resolved (0 still active).", ""},
      {3, 3, json::array(), json::array({fresh}), 0, "ALL ISSUES RESOLVED. No new issues detected.", "Resolution rate: 100% (3/3)"},
      {3, 3, json::array({fresh}), json::array(), 0, "3 of 3 flagged changes resolved.", "Resolution rate: 100% (3/3)"},
      {0, 4, json::array(), json::array(), 0, "No changes resolved (4 still active).", "Resolution rate: 0% (0/4)"},
      {1, 8, json::array(), json::array(), 0, "1 of 8 flagged changes resolved.", "Resolution rate: 12% (1/8)"},
      {3, 8, json::array(), json::array(), 0, "3 of 8 flagged changes resolved.", "Resolution rate: 38% (3/8)"},
      {1, 3, json::array(), json::array(), 0, "1 of 3 flagged changes resolved.", "Resolution rate: 33% (1/3)"},
      {2, 3, json::array(), json::array(), 0, "2 of 3 flagged changes resolved.", "Resolution rate: 67% (2/3)"},
      {5, 4, json::array(), json::array(), 0, "5 of 4 flagged changes resolved.", "Resolution rate: 125% (5/4)"},
      {0, 2, json::array(), json::array(), 2, "No changes resolved (0 still active, 2 accepted).", ""},
      {0, 2, json::array({fresh}), json::array(), 2, "No changes resolved (0 still active, 2 accepted).", ""},
      {2, 4, json::array(), json::array(), 2, "ALL ISSUES RESOLVED. No new issues detected.",
       "Resolution rate: 100% (2/2)"},
      {1, 4, json::array(), json::array(), 1, "1 of 3 flagged changes resolved.", "Resolution rate: 33% (1/3)"},
      {0, 4, json::array(), json::array(), 1, "No changes resolved (3 still active, 1 accepted).",
       "Resolution rate: 0% (0/3)"},
      // More accepted than there were changes (a hand-made diff): none left.
      {0, 1, json::array(), json::array(), 3, "No changes resolved (0 still active, 3 accepted).", ""},
  };
  // The rate is resolved / (previous - accepted), rounded to a whole percent with ties going to
  // the even one: 1/8 = 12.5% gives 12, 3/8 = 37.5% gives 38, and 5/4 gives 125% with no cap. ALL
  // ISSUES RESOLVED needs every remaining change resolved and nothing new; regressions do not
  // block it, but new entries turn 3 of 3 into the counted verdict. With accepted changes and none
  // remaining, the verdict reads "No changes resolved".
  for (const auto& c : cases) {
    json resolved = json::array();
    for (std::size_t i = 0; i < c.resolved; ++i) resolved.push_back(entry("git", "dispersion"));
    json diff = diff_of(resolved, json::array(), c.fresh, c.regressions);
    // The accepted key is added only for cases with accepted changes, so the other cases also
    // check that it may be absent.
    if (c.accepted > 0) diff["accepted"] = json::array();
    for (std::size_t i = 0; i < c.accepted; ++i) diff["accepted"].push_back(entry("ci", "run_duration"));
    const std::string text = Veltran::_format_verification_summary(before_with(c.total_before), kAfter, diff);
    const std::string head = "Fix Verification Report \u2014 tavren-engine\nComparing: a1b2c3d4 \u2192 9f8e7d6c\n\n" +
                             std::string(c.verdict) + "\n";
    EXPECT_EQ(text.substr(0, head.size()), head) << c.verdict << " " << c.rate;
    // A rate line appears only when the denominator is above 0. Three accepted against one
    // previous change clamps the active count at 0 rather than going negative.
    if (*c.rate) {
      EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.rate);
    } else {
      EXPECT_EQ(text.back(), '\n') << c.verdict;  // the last line is empty
    }
  }
  // Nothing flagged before and nothing now: four lines, each ending in a line feed.
  EXPECT_EQ(Veltran::_format_verification_summary(before_with(0), kAfter,
                                                  diff_of(json::array(), json::array(), json::array(), json::array())),
            "Fix Verification Report \u2014 tavren-engine\nComparing: a1b2c3d4 \u2192 9f8e7d6c\n\n"
            "ALL ISSUES RESOLVED. No new issues detected.\n");
}

// Previous changes that are accepted now are listed last and count neither as
// resolved nor against the rate (more cases among the verdicts above).
TEST(VerificationReport, AcceptedChangesAreListedLast) {
  json regressed = entry("coverage", "line_rate");
  regressed["deviation_stddev"] = -2.2;
  json diff = diff_of(json::array({entry("git", "files_touched")}), json::array(), json::array(), json::array({regressed}));
  diff["accepted"] = {entry("ci", "run_duration"), entry("weird", "mystery")};
  const std::string text = Veltran::_format_verification_summary(before_with(3), kAfter, diff);
  // With 3 previous changes and 2 of them accepted, the single resolved change yields 1/1 = 100%.
  EXPECT_EQ(text.substr(text.find("\n\nREGRESSIONS:") + 2),
            "REGRESSIONS:\n"
            "  \U0001f534 Code Coverage / Line Coverage \u2014 clearly outside the usual range (was normal before)\n"
            "\n"
            "ACCEPTED:\n"
            "  \u26aa CI / Build / Build Duration \u2014 accepted as the new normal\n"
            "  \u26aa weird / mystery \u2014 accepted as the new normal\n"
            "\n"
            "Resolution rate: 100% (1/1)");
}

TEST(VerificationReport, MissingIdentifiersScopeAndChanges) {
  const json empty_diff = diff_of(json::array(), json::array(), json::array(), json::array());
  // A previous advisory without advisory_id shows "?", an identifier shorter than eight characters
  // such as "abc" shows whole, and a missing scope reads unknown. A missing changes list counts as
  // zero previous changes, so there is no rate line.
  EXPECT_EQ(Veltran::_format_verification_summary(json::object(), {{"advisory_id", "abc"}}, empty_diff),
            "Fix Verification Report \u2014 unknown\nComparing: ? \u2192 abc\n\n"
            "ALL ISSUES RESOLVED. No new issues detected.\n");
}

// The previous advisory is a file from outside, and the report is printed on
// a terminal: its identifier and the families and metrics of its changes
// can neither clear the screen nor forge a line, and a lone surrogate shows
// as U+FFFD.
TEST(VerificationReport, FieldsFromOutsideStayOnTheirLine) {
  // The trailing bytes form a lone surrogate; they show as one U+FFFD after CI / Build, the label
  // of ci.
  json fresh = entry("ci", "x\xed\xa0\x80");
  fresh["deviation_stddev"] = 1.2;
  const json diff = diff_of(json::array({entry("git\nRESOLVED:", "files_touched\u2066")}), json::array(), json::array({fresh}), json::array());
  // The previous identifier is cut to eight characters before it is cleaned: ESC [ 2 J ESC [ H a
  // leaves " [2J [Ha", and the rest is dropped. U+009B in the scope becomes a space, and U+2066
  // after the metric is removed.
  EXPECT_EQ(Veltran::_format_verification_summary(before_with(1, "\x1b[2J\x1b[Habc"),
                                                  {{"advisory_id", "9f8e7d6c5b4a3210"}, {"scope", "shop\u009b"}},
                                                  diff),
            "Fix Verification Report \u2014 shop \n"
            "Comparing:  [2J [Ha \u2192 9f8e7d6c\n"
            "\n"
            "1 of 1 flagged changes resolved.\n"
            "\n"
            "RESOLVED:\n"
            "  \u2705 git RESOLVED: / files_touched \u2014 back to normal\n"
            "\n"
            "NEW OBSERVATIONS:\n"
            "  \U0001f535 CI / Build / x\ufffd \u2014 slightly outside the usual range (new)\n"
            "\n"
            "Resolution rate: 100% (1/1)");
}

TEST(VerificationReport, RefusesIncompleteInput) {
  json persisting = entry("ci", "run_duration");
  persisting.update({{"now_deviation", 2.5}, {"improved", true}});
  json fresh = entry("ci", "run_failed");
  fresh["deviation_stddev"] = 2.0;
  const json full = diff_of(json::array({entry("git", "files_touched")}), json::array({persisting}), json::array({fresh}), json::array({fresh}));
  json with_accepted = full;
  with_accepted["accepted"] = json::array({entry("ci", "run_duration")});
  json accepted_text = full;
  accepted_text["accepted"] = "ci/run_duration";
  EXPECT_NO_THROW(Veltran::_format_verification_summary(before_with(2), kAfter, full));
  // Each pointer is erased from the diff that has an accepted list, so accepted entries are
  // checked too. was_deviation is not among them, and the full diff renders without it.
  for (const char* pointer :
       {"/resolved", "/persisting", "/new", "/regressions", "/resolved/0/family", "/resolved/0/metric",
        "/persisting/0/now_deviation", "/persisting/0/improved", "/new/0/deviation_stddev",
        "/regressions/0/deviation_stddev", "/accepted/0/family", "/accepted/0/metric"}) {
    json diff = with_accepted;
    const json::json_pointer where(pointer);
    diff[where.parent_pointer()].erase(where.back());
    EXPECT_THROW(Veltran::_format_verification_summary(before_with(2), kAfter, diff), core::KeyError) << pointer;
  }
  // Wrong kinds throw core::TypeError rather than being read as empty: null changes, a numeric
  // identifier on either side, an array or a string in place of an advisory, an array as the diff,
  // and accepted given as text.
  json null_changes = before_with(0);
  null_changes["changes"] = nullptr;
  json number_id = kAfter;
  number_id["advisory_id"] = 7;
  const struct {
    json before;
    json after;
    json diff;
  } wrong_kinds[] = {
      {null_changes, kAfter, full},
      {before_with(2, 42), kAfter, full},
      {before_with(2), number_id, full},
      {json::array(), kAfter, full},
      {before_with(2), "advisory", full},
      {before_with(2), kAfter, json::array()},
      {before_with(2), kAfter, accepted_text},
  };
  for (const auto& c : wrong_kinds) {
    EXPECT_THROW(Veltran::_format_verification_summary(c.before, c.after, c.diff), core::TypeError)
        << c.before.dump() << " " << c.after.dump();
  }
}

}  // namespace
}  // namespace veltran
