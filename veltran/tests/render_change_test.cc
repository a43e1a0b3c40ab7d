// A value for display and the block of lines of one change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "render_fixture.h"
#include "veltran/veltran.h"

namespace veltran {
namespace {

using core::json;
using testing_support::change_entry;

// Pins two static renderers of Veltran by table: _fmt_value, which turns one metric value into
// display text, and _append_change_lines, which adds the title, change and insight lines of one
// change entry to an existing vector. Entries come from change_entry, whose mean and median are
// equal with a mad of 0, and the tests edit the normal block where a case needs spread. Missing
// keys throw core::KeyError and values of the wrong kind throw core::TypeError.
TEST(FmtValue, Table) {
  const struct {
    const char* metric;
    json value;
    const char* expected;
  } cases[] = {
      // The four rate metrics read as percentages up to 1.01.
      {"skip_rate", 0.05, "5.0%"},
      {"skip_rate", 0.25, "25.0%"},
      {"run_failed", 1, "100.0%"},
      {"run_failed", 1.0, "100.0%"},
      {"is_prerelease", 0, "0.0%"},
      {"fixable_ratio", 1.01, "101.0%"},
      {"fixable_ratio", 1.02, "1.02"},
      {"skip_rate", 5, "5"},
      {"skip_rate", 12345.0, "1.234e+04"},
      {"skip_rate", -0.5, "-50.0%"},
      // Other fractions are no rate metrics.
      {"failure_rate", 0.25, "0.25"},
      {"line_rate", 0.46, "0.46"},
      {"files_touched", 0.999, "1.00"},
      {"files_touched", 0.0, "0.00"},
      {"files_touched", -3.5, "-3.50"},
      {"files_touched", 1.0, "1"},
      {"files_touched", 2.0, "2"},
      {"files_touched", 12.5, "12.5"},
      {"files_touched", 1e5, "1e+05"},
      {"files_touched", 12345.0, "1.234e+04"},
      {"files_touched", 12346.0, "1.235e+04"},
      {"files_touched", 12345, "12345"},
      {"files_touched", 7, "7"},
      {"files_touched", -3, "-3"},
      {"files_touched", 0, "0"},
      {"files_touched", "n/a", "n/a"},
  };
  // Rate metrics take integers too (run_failed 1 gives 100.0%), and their percentage range ends at
  // 1.01 inclusive, so 1.02 falls back to plain formatting. There, floats below 1 get two decimals
  // (-3.5 gives -3.50) and other floats get four significant digits: the exact tie 12345.0 gives
  // 1.234e+04 but 12346.0 gives 1.235e+04. JSON integers and text print as stored.
  for (const auto& c : cases) {
    EXPECT_EQ(Veltran::_fmt_value(c.metric, c.value), c.expected) << c.metric << " " << c.value.dump();
  }
}

// A rate metric needs a number: text, null and a boolean throw core::TypeError, though text passes
// through unchanged for other metrics (files_touched "n/a" above).
TEST(FmtValue, RateMetricRefusesWhatIsNoNumber) {
  for (const json& value : {json("high"), json(nullptr), json(true)}) {
    EXPECT_THROW(Veltran::_fmt_value("skip_rate", value), core::TypeError) << value.dump();
  }
}

TEST(ChangeLines, Table) {
  json spread = change_entry("git", "files_touched", 12, 4.0, 3.46);
  // Median 3 with mad 1 makes 12 read (12 - 3) / 3 = 300% higher; flat and no_mad fall back to the
  // mean 4, (12 - 4) / 4 = 200%.
  spread["normal"]["median"] = 3.0;
  spread["normal"]["mad"] = 1.0;
  json flat = spread;  // mad 0: the mean is the centre although the median differs
  flat["normal"]["mad"] = 0;
  json no_mad = spread;
  no_mad["normal"].erase("mad");

  const struct {
    const char* name;
    json change;
    const char* indent;
    std::vector<std::string> expected;
  } cases[] = {
      {"median when the baseline has spread",
       spread,
       "",
       {"Version Control / Files Changed  [medium]", "   300% higher than usual (now 12)",
        "   \u2192 Large changes are harder to review and more likely to hide defects."}},
      {"mean when mad is 0",
       flat,
       "",
       {"Version Control / Files Changed  [medium]", "   200% higher than usual (now 12)",
        "   \u2192 Large changes are harder to review and more likely to hide defects."}},
      {"mean when mad is absent",
       no_mad,
       "  ",
       {"  Version Control / Files Changed  [medium]", "     200% higher than usual (now 12)",
        "     \u2192 Large changes are harder to review and more likely to hide defects."}},
      {"a deviation of 0 reads down",
       change_entry("coverage", "line_rate", 0.46, 0.5, 0.0),
       "",
       {"Code Coverage / Line Coverage  [minimal]", "   8% lower than usual (now 0.46)",
        "   \u2192 Less of the code is covered by tests."}},
      {"the phrase is capitalised",
       change_entry("ci", "run_failed", 1, 0, 4.0),
       "",
       {"CI / Build / Build Failure  [high]", "   Up from a usual level of 0 (now 100.0%)",
        "   \u2192 A failing build blocks changes from shipping."}},
      {"keys without labels, no insight",
       change_entry("weird", "mystery", 3.0, 2.0, -1.2),
       "",
       {"weird / mystery  [low]", "   50% higher than usual (now 3)"}},
      {"no insight for the harmless direction",
       change_entry("git", "files_touched", 1, 4, -2.5),
       "  ",
       {"  Version Control / Files Changed  [medium]", "     75% lower than usual (now 1)"}},
  };
  for (const auto& c : cases) {
    // The vector starts with a line, so the check proves the block is appended after it. Severity
    // goes by the size of the deviation whatever its sign: 3.46 and -2.5 both read [medium], and
    // 4.0 reads [high].
    std::vector<std::string> lines = {"before"};
    Veltran::_append_change_lines(lines, c.change, c.indent);
    std::vector<std::string> expected = {"before"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(lines, expected) << c.name;
  }
}

TEST(ChangeLines, RefusesIncompleteChangesAndAppendsNothing) {
  const json full = change_entry("git", "files_touched", 12, 4.0, 3.0);
  json median_missing = full;
  // A mad of 0.5 makes the median the centre that is read, so removing it must throw; mean_missing
  // keeps mad 0, where the mean is the value read.
  median_missing["normal"]["mad"] = 0.5;
  median_missing["normal"].erase("median");
  json mean_missing = full;
  mean_missing["normal"].erase("mean");
  std::vector<json> missing = {median_missing, mean_missing};
  for (const char* key : {"family", "metric", "normal", "current", "deviation_stddev"}) {
    json change = full;
    change.erase(key);
    missing.push_back(change);
  }
  for (const json& change : missing) {
    std::vector<std::string> lines;
    EXPECT_THROW(Veltran::_append_change_lines(lines, change), core::KeyError) << change.dump();
    // A refused entry leaves no partial block in the vector.
    EXPECT_TRUE(lines.empty());
  }

  json text_deviation = full;
  // The deviation held as the text "3.0" is not parsed as a number and throws core::TypeError, as
  // does an array in place of the whole entry.
  text_deviation["deviation_stddev"] = "3.0";
  for (const json& change : {json::array(), text_deviation}) {
    std::vector<std::string> lines;
    EXPECT_THROW(Veltran::_append_change_lines(lines, change), core::TypeError) << change.dump();
    EXPECT_TRUE(lines.empty());
  }
}

}  // namespace
}  // namespace veltran
