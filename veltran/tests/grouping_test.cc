// Grouping of changes by their trigger event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "veltran/veltran.h"
#include "workdir.h"

namespace veltran {
namespace {

using core::json;

class GroupingTest : public testing_support::WorkDirTest {};

// Builds a change with metric m. event_ref may be a string, an empty string or null, and the
// grouping treats the last two alike, as no reference.
json change(json event_ref, const char* family, json deviation) {
  return {{"family", family}, {"metric", "m"}, {"deviation_stddev", deviation}, {"event_ref", event_ref}};
}

// Each group as "ref: deviations (families)".
std::vector<std::string> outline(const json& groups) {
  // Shows each group's event_ref (None when null), its changes' deviations in order and its stored
  // families. It also checks that primary is the first change and that signal_count is the number
  // of changes.
  std::vector<std::string> out;
  for (const json& g : groups) {
    std::string line = core::plain_text(g["event_ref"]) + ":";
    for (const json& c : g["changes"]) {
      line += ' ';
      line += core::plain_text(c["deviation_stddev"]);
    }
    line += ' ';
    line += core::to_store(g["families"]);
    EXPECT_EQ(g["primary"], g["changes"][0]);
    EXPECT_EQ(g["signal_count"], g["changes"].size());
    out.push_back(line);
  }
  return out;
}

// Groups rank by the absolute deviation of their primary, largest first, and ties keep first
// appearance, so A comes before B at 3.0. Changes inside a group sort the same way, so -4.0 comes
// before 3.0. Families come out sorted and unique. Each change without a reference becomes its own
// group after all the others.
TEST_F(GroupingTest, GroupsByEventLargestFirstUngroupedLast) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    json changes;
    V groups;
  } cases[] = {
      {"two events",
       {change("A", "git", 2.1), change("A", "ci", -4.0), change("A", "git", 3.0), change("B", "testing", -5.5)},
       V{"B: -5.5 [\"testing\"]", "A: -4.0 3.0 2.1 [\"ci\", \"git\"]"}},
      {"no reference comes last, in input order",
       {change("", "git", 9.0), change("A", "ci", 2.0), change(nullptr, "ci", -8.0)},
       V{"A: 2.0 [\"ci\"]", "None: 9.0 [\"git\"]", "None: -8.0 [\"ci\"]"}},
      {"equal sizes keep input order",
       {change("A", "git", 3.0), change("B", "ci", -3.0), change("A", "ci", -3.0)},
       V{"A: 3.0 -3.0 [\"ci\", \"git\"]", "B: -3.0 [\"ci\"]"}},
      {"empty", json::array(), V{}},
  };
  Veltran engine(dir_);
  for (const auto& c : cases) EXPECT_EQ(outline(engine._group_by_trigger_event(c.changes)), c.groups) << c.name;

  // A change with no event_ref key at all groups under null, and neither primary nor changes gains
  // an event_ref key.
  json no_ref = change("", "git", 1.0);
  no_ref.erase("event_ref");
  const json groups = engine._group_by_trigger_event(json::array({no_ref}));
  EXPECT_EQ(core::to_store(groups),
            R"([{"event_ref": null, "primary": {"family": "git", "metric": "m", "deviation_stddev": 1.0}, )"
            R"("families": ["git"], "changes": [{"family": "git", "metric": "m", "deviation_stddev": 1.0}], )"
            R"("signal_count": 1}])");
}

TEST_F(GroupingTest, ChangesWithoutFamilyOrNumericDeviationAreRefused) {
  Veltran engine(dir_);
  json no_family = change("A", "git", 1.0);
  no_family.erase("family");
  // A missing family raises KeyError and a text deviation raises TypeError, instead of the change
  // being skipped.
  EXPECT_THROW(engine._group_by_trigger_event(json::array({no_family})), core::KeyError);
  EXPECT_THROW(engine._group_by_trigger_event(json::array({change("A", "git", "big")})), core::TypeError);
}

}  // namespace
}  // namespace veltran
