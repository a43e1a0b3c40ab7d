/*
 * Tests the phase-3 engine end to end in a temporary work directory. Each test writes signal files
 * under phase2, calls run(), and checks the returned explanations and phase3/explanations.json.
 * SetUp fixes the clock so that generated_at and the explanation ids depend only on the signals.
 * make_signal builds a signal that the signal rules accept, and the tests change single keys of it
 * to reach each error. Every failing run is checked to leave the earlier file unchanged byte for
 * byte.
 */
#include "dravik/dravik.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/hash.h"
#include "tavren_test/temp_dir.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using core::json;
using namespace std::chrono;

// The family fills both engine_id and source_type. The median 14.0 with a MAD of 2.0 above zero
// makes the median the centre, so 30 reads as 114% higher: (30 − 14) / 14 ≈ 1.14. Status
// accumulating adds the limited-history clause to every sentence.
json make_signal(const char* family, const char* metric, const json& observed, const char* event_ref) {
  json signal = {
      {"engine_id", family},
      {"source_type", family},
      {"metric", metric},
      {"window", {{"type", "rolling"}, {"size", 50}}},
      {"baseline", {{"mean", 14}, {"stddev", 3.0}, {"median", 14.0}, {"mad", 2.0}}},
      {"observed", observed},
      {"deviation", {{"measure", 5.4}, {"unit", "modified_zscore"}, {"degenerate", false}}},
      {"confidence", {{"sample_count", 12}, {"status", "accumulating"}}},
  };
  // A null event_ref leaves the key out rather than storing null; ExplanationRecord relies on this
  // to get a null signal_ref.
  if (event_ref != nullptr) signal["event_ref"] = event_ref;
  return signal;
}

// The same record with the keys of every map in reverse order.
json reverse_keys(const json& value) {
  // Lists and scalars come back unchanged, so maps inside a list keep their key order.
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& item : value.items()) keys.push_back(item.key());
  json reversed = json::object();
  // IdsIgnoreKeyOrder asserts that event_ref, the last key written, comes first afterwards, so an
  // order-keeping json type is checked rather than assumed.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reversed[*it] = reverse_keys(value[*it]);
  return reversed;
}

core::TimePoint at(int micros) {
  // A fixed instant plus `micros`: at(250) prints a fraction ending in 000250, and at(0) prints no
  // fraction at all.
  return core::TimePoint{sys_days{2025y / 1 / 31} + 8h + 5min + 9s + microseconds(micros)};
}

class DravikTest : public tavren_test::TempDirTest {
 protected:
  // With a fixed clock, two runs on the same signals give the same ids; TearDown clears it with an
  // empty function.
  void SetUp() override { core::set_clock([] { return at(250); }); }
  void TearDown() override { core::set_clock({}); }

  void write_signals(const char* file, const json& content) {
    fs::create_directories(dir_ / "phase2");
    core::write_file_atomic(dir_ / "phase2" / file, core::to_indented(content));
  }
  // Writes the bytes as given, for files that are not valid JSON or not a list.
  void write_raw(const char* file, const std::string& bytes) {
    fs::create_directories(dir_ / "phase2");
    core::write_file_atomic(dir_ / "phase2" / file, bytes);
  }
  fs::path output() const { return dir_ / "phase3" / "explanations.json"; }
};

TEST_F(DravikTest, NoSignalsIsNotFoundAndWritesNothing) {
  const std::string message =
      "No Phase 2 signals found. Ensure Phase 2 has been run for at least one source family.";
  // Constructing the engine already creates phase3, missing parents included, before any run.
  Dravik engine(dir_ / "nested" / "work");
  EXPECT_TRUE(fs::is_directory(dir_ / "nested" / "work" / "phase3"));
  try {
    engine.run();
    ADD_FAILURE() << "no error without phase2";
  } catch (const core::NotFoundError& e) {
    EXPECT_EQ(e.what(), message);
  }

  // Files that hold no signals count as none.
  write_signals("git_signals.json", json::array());
  write_signals("testing_signals.json", json::array());
  Dravik here(dir_);
  try {
    here.run();
    ADD_FAILURE() << "no error for empty signal files";
  } catch (const core::NotFoundError& e) {
    EXPECT_EQ(e.what(), message);
  }
  // The failed run leaves the phase3 directory but writes no explanations.json.
  EXPECT_TRUE(fs::is_directory(dir_ / "phase3"));
  EXPECT_FALSE(fs::exists(output()));

  // A map holds no list, empty or not: phase 5 would refuse the file.
  write_signals("ci_signals.json", json::object());
  try {
    here.run();
    ADD_FAILURE() << "no error for an empty map";
  } catch (const core::TypeError& e) {
    // The message names the file by its full path, so a bad file in a large work directory can be
    // found.
    EXPECT_EQ(e.what(), (dir_ / "phase2" / "ci_signals.json").string() + " must hold a list of signals, not object");
  }
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(DravikTest, GitSignalsComeFirstAndTheFileHoldsTheList) {
  // The security file is written first, yet its signal comes last: the order follows the family,
  // with git first, not the order in which files appear.
  write_signals("security_signals.json", json::array({make_signal("security", "critical_count", 3, "sec-1")}));
  write_signals("git_signals.json", json::array({make_signal("git", "files_touched", 30, "git-1"),
                                                 make_signal("git", "dispersion", 2.5, "git-2")}));
  Dravik engine(dir_);
  const json explanations = engine.run();

  ASSERT_EQ(explanations.size(), 3u);
  EXPECT_EQ(explanations[0]["signal_ref"], "git-1");
  EXPECT_EQ(explanations[1]["signal_ref"], "git-2");
  EXPECT_EQ(explanations[2]["signal_ref"], "sec-1");

  // The returned list holds the em dash itself; the file escapes it and is
  // exactly the indented form of that list.
  EXPECT_NE(explanations[0]["summary"].get<std::string>().find("\u2014"), std::string::npos);
  const std::string bytes = core::read_file(output());
  EXPECT_EQ(bytes, core::to_indented(explanations));
  // The 114% is (30 − 14) / 14 against the median 14.0.
  EXPECT_NE(bytes.find("This commit touched 30 files \\u2014 114% higher than usual."), std::string::npos);
  // Every byte is printable ASCII or a newline, so the file escapes all non-ASCII text.
  for (unsigned char c : bytes) ASSERT_TRUE(c == '\n' || (c >= 32 && c <= 126)) << int(c);
  // The file ends at the closing bracket, with no trailing newline.
  EXPECT_EQ(bytes.back(), ']');
}

TEST_F(DravikTest, ExplanationRecord) {
  json signal = make_signal("ci", "run_duration", 412.5, nullptr);
  // An unknown key is accepted but not copied into the explanation.
  signal["extra"] = "not carried";
  write_signals("ci_signals.json", json::array({signal}));
  const json explanations = Dravik(dir_).run();
  ASSERT_EQ(explanations.size(), 1u);
  const json& e = explanations[0];

  // The summary traces as follows: run_duration shows one decimal, and (412.5 − 14) / 14 ≈ 28.46
  // gives 2846%. The wording's insight is then appended, and the limited-history clause follows
  // because status is accumulating.
  json expected = {
      {"engine_id", "ci"},
      {"source_type", "ci"},
      {"signal_ref", nullptr},
      {"summary",
       "This CI build took 412.5 seconds \u2014 2846% higher than usual. Slower builds delay feedback. "
       "(based on limited history \u2014 may change as more data arrives)"},
      {"details",
       {{"metric", "run_duration"},
        {"observed", 412.5},
        {"baseline", signal["baseline"]},
        {"deviation", signal["deviation"]}}},
      {"confidence", signal["confidence"]},
      {"generated_at", "2025-01-31T08:05:09.000250Z"},
  };
  // The id is recomputed here from the seven keys, independently of _hash.
  expected["explanation_id"] = core::sha256_hex(core::to_canonical(expected));
  // Comparing dumped text rather than trees also checks key order and how each number is spelled.
  EXPECT_EQ(e.dump(), expected.dump());
  // SHA-256 in hex is 64 characters.
  EXPECT_EQ(e["explanation_id"].get<std::string>().size(), 64u);
}

TEST_F(DravikTest, IdsIgnoreKeyOrderButFollowEveryValue) {
  const json signal = make_signal("git", "files_touched", 30, "git-1");
  const json reversed = reverse_keys(signal);
  ASSERT_EQ(reversed.begin().key(), "event_ref");
  json changed = signal;
  // Only sample_count changes, deep in confidence, yet the id must differ: every copied value
  // feeds the hash.
  changed["confidence"]["sample_count"] = 13;
  write_signals("git_signals.json", json::array({signal, reversed, changed}));
  const json e = Dravik(dir_).run();
  EXPECT_EQ(e[0]["explanation_id"], e[1]["explanation_id"]);
  EXPECT_NE(e[0]["explanation_id"], e[2]["explanation_id"]);

  // A later run at another time gives the same sentences but new ids.
  core::set_clock([] { return at(0); });
  const json later = Dravik(dir_).run();
  EXPECT_EQ(later[0]["summary"], e[0]["summary"]);
  EXPECT_EQ(later[0]["generated_at"], "2025-01-31T08:05:09Z");
  // generated_at is among the hashed keys, so the new time alone changes the id.
  EXPECT_NE(later[0]["explanation_id"], e[0]["explanation_id"]);
}

TEST_F(DravikTest, AFailedRunKeepsTheEarlierFile) {
  write_signals("git_signals.json", json::array({make_signal("git", "files_touched", 30, "git-1")}));
  Dravik engine(dir_);
  engine.run();
  const std::string before = core::read_file(output());

  // A signal without `deviation` is refused before it gets a sentence: the
  // signal rules require what the explanation copies.
  json no_deviation = make_signal("ci", "run_duration", 5.0, "ci-1");
  no_deviation.erase("deviation");
  write_signals("ci_signals.json", json::array({no_deviation}));
  int changes = 0;
  // relative_change counts calls for the refused signal's value 5.0. The git signal's 30 is never
  // counted.
  Dravik counting(dir_, Wording{[&](const json& value, const json&) {
                                  changes += value == 5.0;
                                  return std::string("same");
                                },
                                Wording::Default().metric_insight});
  try {
    counting.run();
    ADD_FAILURE() << "no error without deviation";
  } catch (const core::KeyError& e) {
    EXPECT_EQ(e.key(), "deviation");
  }
  // Zero calls show that the rules refuse the signal before the wording is asked about it.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(core::read_file(output()), before);

  const struct {
    const char* bytes;
    bool parse_error;
  } bad_files[] = {
      {"[{\"engine_id\": ", true},
      {"42", false},
      {"{\"engine_id\": \"ci\"}", false},
      {"[1]", false},
      {"\"signals\"", false},
      {"\"\"", false},
  };
  for (const auto& bad : bad_files) {
    write_raw("ci_signals.json", bad.bytes);
    if (bad.parse_error) {
      EXPECT_THROW(engine.run(), core::ParseError) << bad.bytes;
    } else {
      EXPECT_THROW(engine.run(), core::TypeError) << bad.bytes;
    }
    // After each refused file the earlier explanations stay as they were.
    EXPECT_EQ(core::read_file(output()), before) << bad.bytes;
  }
}

// A signal the run cannot explain, or whose explanation phase 5 would refuse
// to read back (a family, metric or reference of another kind), is named by
// its file and its element there, and nothing is written.
TEST_F(DravikTest, ABadSignalIsNamedByItsFileAndElement) {
  write_signals("git_signals.json", json::array({make_signal("git", "files_touched", 30, "git-1")}));
  Dravik engine(dir_);
  engine.run();
  const std::string before = core::read_file(output());

  auto with = [](const char* key, const json& value) {
    json signal = make_signal("ci", "run_duration", 5.0, "ci-2");
    signal[key] = value;
    return signal;
  };
  json no_family = make_signal("ci", "run_duration", 5.0, "ci-2");
  no_family.erase("engine_id");
  // Each case file holds a good signal first and the bad one second, so the message names element
  // 2, counting from one.
  const std::string where = (dir_ / "phase2" / "ci_signals.json").string() + " element 2: ";
  const struct {
    const char* name;
    json signal;
    std::string message;
  } cases[] = {
      {"window a number", with("window", 50), where + "'window' must be a map, not number"},
      {"no engine_id", no_family, where + "missing key 'engine_id'"},
      {"engine_id a number", with("engine_id", 7), where + "'engine_id' must be a text, not number"},
      {"metric a number", with("metric", 424), where + "'metric' must be a text, not number"},
      {"event_ref a list", with("event_ref", json::array({"ci-2"})),
       where + "'event_ref' must be a text or null, not array"},
      // Refused as phases 4 and 5 refuse them, rather than read as a flag or
      // explained from a text.
      {"degenerate a text", with("deviation", {{"measure", 2.5}, {"unit", "modified_zscore"}, {"degenerate", "no"}}),
       where + "deviation.degenerate must be a boolean, not string"},
      {"measure a text", with("deviation", {{"measure", "2.5"}, {"unit", "modified_zscore"}, {"degenerate", false}}),
       where + "deviation.measure must be a number or null, not string"},
      // Phase 5 reports a significant signal with its baseline, which must
      // be numbers there: every phase refuses one that is not.
      {"median null", with("baseline", {{"mean", 1}, {"stddev", 0.5}, {"median", nullptr}, {"mad", 0.5}}),
       where + "baseline.median must be a number, not null"},
      {"mean a text", with("baseline", {{"mean", "1"}, {"stddev", 0.5}, {"median", 1}, {"mad", 0.5}}),
       where + "baseline.mean must be a number, not string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_signals("ci_signals.json", json::array({make_signal("ci", "run_duration", 5.0, "ci-1"), c.signal}));
    try {
      engine.run();
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(core::read_file(output()), before);
  }

  // A null reference is one phase 5 reads: the signal has none.
  write_signals("ci_signals.json", json::array({with("event_ref", nullptr)}));
  // Index 1 is the ci signal, since the git signal from the first run still comes first.
  EXPECT_TRUE(engine.run()[1].to_json()["signal_ref"].is_null());
}

TEST_F(DravikTest, HashIsSha256OfTheCanonicalForm) {
  // {"b":[1,2.0],"a":"\u2014"} sorted and escaped.
  const json data = {{"b", {1, 2.0}}, {"a", "\u2014"}};
  // The canonical form sorts keys, drops spaces, escapes the em dash and keeps 2.0 as a float,
  // distinct from 2.
  EXPECT_EQ(Dravik::_hash(data), core::sha256_hex(R"({"a":"\u2014","b":[1,2.0]})"));
}

}  // namespace
}  // namespace dravik
