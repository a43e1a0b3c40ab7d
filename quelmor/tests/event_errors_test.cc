// Every error about one event names the event's file (control characters
// escaped) and its event_id, whichever run meets it: a family's own run, the
// run of all families, or the thread-pool run.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "quelmor/quelmor.h"
#include "tavren_test/temp_dir.h"

namespace quelmor {
namespace {

namespace fs = std::filesystem;

class EventErrorTest : public tavren_test::TempDirTest {
 protected:
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "events");
    std::ofstream(dir_ / "events" / name, std::ios::binary) << text;
  }
  // An event of `family` at day `day` with the given id (JSON text, "" for
  // none) and payload (JSON text, "" for none).
  void event(const std::string& name, const std::string& family, int day, const std::string& id,
             const std::string& payload) {
    std::string text = R"({"source_family": ")" + family + R"(", "observed_at": "2024-01-0)" +
                       std::to_string(day) + "\"";
    if (family == "version_control") text += R"(, "source_type": "git")";
    if (!id.empty()) text += R"(, "event_id": )" + id;
    if (!payload.empty()) text += R"(, "payload": )" + payload;
    put(name, text + "}");
  }
  std::string path_of(const std::string& name) const { return (dir_ / "events" / name).string(); }
};

struct Case {
  const char* name;
  const char* family;     // the family that fails
  std::string bad_file;   // where the bad event lies
  std::string id;         // its event_id as JSON text ("" for none)
  std::string payload;    // its payload as JSON text ("" for none)
  std::string message;    // what follows the file's path
};

TEST_F(EventErrorTest, ErrorsNameTheFileAndTheEvent) {
  const Case cases[] = {
      {"boolean observed", "coverage", "b.json", R"("cov-b")", R"({"line_rate": true})",
       " (event 'cov-b'): observed value of line_rate must be a number, not boolean"},
      {"boolean in the baseline", "coverage", "0.json", R"("cov-0")", R"({"branch_rate": false})",
       " (event 'cov-0'): baseline value of branch_rate must be a number, not boolean"},
      {"text observed", "error_tracking", "b.json", R"("err-b")", R"({"stats": {"user_count": "many"}})",
       " (event 'err-b'): observed value of user_count must be a number, not string"},
      {"null sub-map", "ci", "b.json", R"("ci-b")", R"({"timing": null})",
       " (event 'ci-b'): payload.timing is null, not a map"},
      {"no payload", "testing", "b.json", R"("t-b")", "", " (event 't-b'): missing key 'payload'"},
      {"numeric event id", "dependency", "b.json", "17", R"({"snapshot": []})",
       " (event 17): event_id must be a text, not number"},
      // The id becomes the event_ref of the event's signals, which the later
      // phases read as a text.
      {"event id that is no text", "dependency", "b.json", "false", "{}",
       " (event false): event_id must be a text, not boolean"},
      {"git event id that is no text", "git", "b.json", "[1]", R"({"files": ["a.c"]})",
       " (event [1]): event_id must be a text, not array"},
      {"no event id", "schema", "b.json", "", R"({"diff": {"types_added": "2"}})",
       ": payload.diff.types_added must be a number, not string"},
      {"churn beyond int64", "config", "b.json", R"("cfg")",
       R"({"diff": {"resources_added": 9223372036854775807, "resources_modified": 9}})",
       " (event 'cfg'): the config_churn sum of payload.diff.resources_added, resources_removed and "
       "resources_modified is outside the signed 64-bit range"},
      {"git files of the wrong kind", "git", "b.json", R"("g-b")", R"({"files": "a.c"})",
       " (event 'g-b'): payload.files must be a list of texts, not string"},
      {"judged git event without id", "git", "b.json", "", R"({"files": ["a.c"]})",
       ": missing key 'event_id' in judged git event"},
      {"line break and escape in the name", "coverage", "b\n\x1b[2J.json", R"("cov\n")",
       R"({"line_rate": [1]})", " (event 'cov\\n'): observed value of line_rate must be a number, not array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    const std::string family = c.family == std::string("git") ? "version_control" : c.family;
    const std::string good = c.family == std::string("git") ? R"({"files": ["a.c"]})" : "{}";
    // One event before the bad one and one after, each judged with a
    // baseline of one: a bad value fails whether it is judged or in the
    // baseline of the next event.
    event("0.json", family, 1, R"("first")", good);
    event("c.json", family, 3, R"("last")", good);
    if (c.bad_file == "0.json") {
      event("0.json", family, 1, c.id, c.payload);
    } else {
      event(c.bad_file, family, 2, c.id, c.payload);
    }
    std::string shown = dir_.string() + "/events/";
    for (char ch : c.bad_file) {
      shown += ch == '\n' ? std::string("\\n") : ch == '\x1b' ? std::string("\\x1b") : std::string(1, ch);
    }
    const std::string expected = shown + c.message;

    Quelmor q(dir_, 50, 1);
    try {
      q.run_all();
      ADD_FAILURE() << "run_all passed";
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    std::vector<std::string> lines;
    q.run_all_parallel(3, [&](const std::string& fam, const std::string& message) {
      lines.push_back(fam + ": " + message);
    });
    EXPECT_EQ(lines, std::vector<std::string>{std::string(c.family) + ": " + expected});
  }
}

TEST_F(EventErrorTest, LoaderErrorsNameTheFile) {
  struct LoadCase {
    const char* name;
    std::string file;
    std::string text;
    std::string message;  // what follows the file's path
  } cases[] = {
      {"order key of the wrong kind", "o.json",
       R"({"event_id": "o", "source_family": "ci", "source_type": "git", "observed_at": 5, "payload": {}})",
       " (event 'o'): observed_at must be a text, not number"},
      {"not JSON, name with a tab", "t\tab.json", R"({"event_id": )", ": invalid JSON at offset 13: "},
      {"integer beyond int64", "i.json", R"({"n": 9223372036854775808})",
       ": invalid JSON at offset 6: integer 9223372036854775808 is outside the signed 64-bit range"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    put(c.file, c.text);
    std::string shown = dir_.string() + "/events/";
    for (char ch : c.file) shown += ch == '\t' ? std::string("\\t") : std::string(1, ch);
    Quelmor q(dir_);
    for (auto run : {&Quelmor::run_ci, &Quelmor::run_git}) {
      try {
        (q.*run)();
        ADD_FAILURE() << "passed";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind(shown + c.message, 0), 0u) << e.what();
      }
    }
    try {
      q._load_events();
      ADD_FAILURE() << "passed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(shown + c.message, 0), 0u) << e.what();
    }
  }
}

// A baseline whose spread lies beyond what a signal file may hold (the
// smallest 64-bit integer as the median's neighbour beside 1e308, whose
// distances are floating-point) fails the family at the event it judges,
// naming the family, the metric and that event's file, in every run; the
// events before it give their signals as ever.
TEST_F(EventErrorTest, ASpreadBeyond64BitsNamesTheFamilyMetricAndEvent) {
  const char* totals[] = {"-9223372036854775808", "-9223372036854775808", "0", "1e308", "1e308", "7"};
  for (int day = 1; day <= 6; ++day) {
    event("t" + std::to_string(day) + ".json", "testing", day, "\"t" + std::to_string(day) + "\"",
          std::string(R"({"summary": {"total": )") + totals[day - 1] + "}}");
  }
  const std::string expected = dir_.string() +
                               "/events/t6.json (event 't6'): testing metric total_tests: median absolute deviation "
                               "or interquartile range beyond the signed 64-bit integer range";
  Quelmor q(dir_);
  const std::function<void()> runs[] = {[&] { q.run_all(); }, [&] { q.run_testing(); }};
  for (const auto& run : runs) {
    try {
      run();
      ADD_FAILURE() << "passed";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
  std::vector<std::string> lines;
  q.run_all_parallel(3, [&](const std::string& family, const std::string& message) {
    lines.push_back(family + ": " + message);
  });
  EXPECT_EQ(lines, std::vector<std::string>{"testing: " + expected});
}

// The failure the thread-pool run tells stays one line whatever the file is
// called.
TEST_F(EventErrorTest, FailureToldStaysOneLine) {
  put("x\ny.json", "[]");
  Quelmor q(dir_);
  std::string out;
  q.run_all_parallel(2, [&](const std::string& family, const std::string& message) {
    out += "  [Phase 2] " + family + " failed: " + message + "\n";
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10) << out;
  const std::string line =
      "  [Phase 2] git failed: event file " + dir_.string() + "/events/x\\ny.json holds array, not a map\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
}

// A window far larger than the events must cost only what the events need.
TEST_F(EventErrorTest, HugeWindowSettingReservesByTheEvents) {
  for (int day = 1; day <= 4; ++day) {
    const std::string n = std::to_string(day);
    event(n + ".json", "coverage", day, std::string("\"c") + n + "\"", std::string(R"({"line_rate": 0.)") + n + "}");
    event(std::string("g") + n + ".json", "version_control", day, std::string("\"g") + n + "\"",
          R"({"files": ["a", "b"]})");
  }
  auto counts = [](const std::vector<std::pair<std::string, std::vector<Signal>>>& results) {
    std::map<std::string, std::size_t> n;
    for (const auto& [family, signals] : results) n[family] = signals.size();
    return n;
  };
  Quelmor small(dir_, 50, 1);
  const auto expected = counts(small.run_all());
  EXPECT_EQ(expected.at("git"), 12u);
  Quelmor huge(dir_, 2000000000, 1);
  EXPECT_EQ(counts(huge.run_all()), expected);
  EXPECT_EQ(counts(huge.run_all_parallel(4, [](const std::string& family, const std::string& message) {
              ADD_FAILURE() << family << ": " << message;
            })),
            expected);
  EXPECT_EQ(huge.run_coverage().size(), 6u);  // 3 judged events, 2 metrics
}

}  // namespace
}  // namespace quelmor
