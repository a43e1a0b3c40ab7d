/*
 * Tests Quelmor's per-family run methods, which load a family's events, turn them into metric
 * signals judged against earlier events, and write the result as an indented JSON list to that
 * family's file in phase2/. The fixture writes events, plants older output files and reads output
 * bytes back. This lets each test see whether a run wrote a file, left an older one untouched, or
 * wrote an empty list. Runs are called through member-function pointers so that every family is
 * checked the same way, and run_all is compared with workdir::SIGNAL_FAMILIES row by row. The
 * error tests check that a failed run keeps the older file and that the first error in event order
 * is the one raised.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "quelmor/family_metrics.h"
#include "quelmor/quelmor.h"
#include "workdir/families.h"
#include "tavren_test/temp_dir.h"

namespace quelmor {
namespace {

namespace fs = std::filesystem;
using core::json;

class FamilyRunTest : public tavren_test::TempDirTest {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "events"); }

  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "events" / name, std::ios::binary) << text;
  }
  // A coverage event; `payload` is the JSON text of its payload.
  void coverage(const std::string& name, const std::string& observed_at, const std::string& payload) {
    // The file name doubles as event_id, and source_type is always coverage_xml; observed_at and
    // the payload text are spliced in raw, so the payload must be valid JSON.
    put(name, R"({"event_id": ")" + name + R"(", "source_family": "coverage", "source_type": "coverage_xml", )"
                  R"("observed_at": ")" + observed_at + R"(", "payload": )" + payload + "}");
  }
  // Reads the whole output file as bytes, so the tests compare exact text, including indentation.
  std::string output(const std::string& file) const {
    std::ifstream in(dir_ / "phase2" / file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool has_output(const std::string& file) const { return fs::exists(dir_ / "phase2" / file); }
  // phase2/ is created here because the older file must exist before any engine is built.
  void plant(const std::string& file, const std::string& text) {
    fs::create_directories(dir_ / "phase2");
    std::ofstream(dir_ / "phase2" / file, std::ios::binary) << text;
  }
};

TEST_F(FamilyRunTest, NoEventsOfTheFamilyWritesNothingAndKeepsTheOlderFile) {
  // Neither event belongs to ci: one is testing, the other version_control, so run_ci finds
  // nothing.
  put("a.json", R"({"event_id": "a", "source_family": "testing", "observed_at": "2024-01-01", "payload": {}})");
  put("b.json", R"({"event_id": "b", "source_family": "version_control", "source_type": "git",)"
                R"( "observed_at": "2024-01-02", "payload": {"files": ["x"]}})");
  plant("ci_signals.json", "[\n  \"older\"\n]");
  Quelmor q(dir_);
  EXPECT_TRUE(q.run_ci().empty());
  EXPECT_EQ(output("ci_signals.json"), "[\n  \"older\"\n]");

  // Every other family without events behaves the same, also without events/.
  fs::remove_all(dir_ / "events");
  auto runs = {&Quelmor::run_ci,         &Quelmor::run_testing,  &Quelmor::run_coverage,
               &Quelmor::run_dependency, &Quelmor::run_schema,   &Quelmor::run_deployment,
               &Quelmor::run_config,     &Quelmor::run_security, &Quelmor::run_error_tracking};
  // Each family without events returns no signals, even when events/ is gone.
  for (auto run : runs) EXPECT_TRUE((q.*run)().empty());
  EXPECT_EQ(output("ci_signals.json"), "[\n  \"older\"\n]");
  // Only the planted file is in phase2/, so no run created a file of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "phase2"), fs::directory_iterator()), 1);
}

TEST_F(FamilyRunTest, AtMostMinBaselineEventsWritesEmptyList) {
  for (int i = 0; i < 5; ++i) {
    // The dates run from 2024-01-01 to 2024-01-05.
    coverage(std::string("c") + std::to_string(i) + ".json", std::string("2024-01-0") + std::to_string(i + 1), R"({"line_rate": 0.5})");
  }
  plant("coverage_signals.json", "older");
  Quelmor q(dir_);
  // Five events under the default settings yield no signals, but unlike a family with no events,
  // the run replaces the older file with "[]".
  EXPECT_TRUE(q.run_coverage().empty());
  EXPECT_EQ(output("coverage_signals.json"), "[]");
}

TEST_F(FamilyRunTest, SignalsFollowTimeOrderAndCarryTheRowLabel) {
  // File names run against time; an event without observed_at sorts first.
  coverage("a.json", "2024-01-05", R"({"line_rate": 12, "branch_rate": 0.25})");
  coverage("b.json", "2024-01-02", R"({"line_rate": 10, "branch_rate": 0.5})");
  put("c.json", R"({"event_id": "c", "source_family": "coverage", "source_type": "lcov", "payload": {"line_rate": 10}})");
  put("d.json", R"({"source_family": "coverage", "observed_at": "2024-01-09", "payload": {"line_rate": 40}})");
  Quelmor q(dir_, 50, 2);
  // Sorted by observed_at, the order is c (no key), b, a, d. With a baseline of 2, c and b only
  // form the baseline, and a is the first judged event: line_rate 12 against mean 10 of c and b,
  // then branch_rate 0.25. d's line_rate 40 is judged against three earlier events, and its
  // missing branch_rate defaults to 0.0.
  json signals = signals_json(q.run_coverage());

  ASSERT_EQ(signals.size(), 4u);
  EXPECT_EQ(signals[0]["event_ref"], "a.json");
  EXPECT_EQ(signals[0]["metric"], "line_rate");
  EXPECT_EQ(core::to_store(signals[0]["observed"]), "12");
  EXPECT_EQ(core::to_store(signals[0]["baseline"]["mean"]), "10");
  EXPECT_EQ(signals[0]["deviation"]["unit"], "degenerate");
  EXPECT_EQ(signals[1]["metric"], "branch_rate");
  EXPECT_EQ(core::to_store(signals[1]["observed"]), "0.25");
  EXPECT_EQ(signals[2]["event_ref"], "");  // no event_id
  EXPECT_EQ(core::to_store(signals[2]["observed"]), "40");
  EXPECT_EQ(signals[2]["confidence"]["sample_count"], 3);
  EXPECT_EQ(core::to_store(signals[3]["observed"]), "0.0");  // the default of a missing rate
  for (const json& s : signals) {
    EXPECT_EQ(s["engine_id"], "coverage");
    // engine_id and source_type come from the family row, not from an event's own source_type such
    // as c's "lcov".
    EXPECT_EQ(s["source_type"], "coverage_xml");
  }
  EXPECT_EQ(output("coverage_signals.json"), core::to_indented(signals));
  // Only the family's own file is written.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "phase2"), fs::directory_iterator()), 1);
  // A second call on the same folder writes the same bytes.
  EXPECT_EQ(core::to_indented(signals_json(q.run_coverage())), core::to_indented(signals));
}

TEST_F(FamilyRunTest, EachRowSelectsByFamilyWordAndWritesItsOwnFile) {
  // A baseline of 1 means the second event of each family is judged, so every signal refers to
  // event family + "1".
  Quelmor q(dir_, 50, 1);
  auto runs = {&Quelmor::run_ci,         &Quelmor::run_testing,  &Quelmor::run_coverage,
               &Quelmor::run_dependency, &Quelmor::run_schema,   &Quelmor::run_deployment,
               &Quelmor::run_config,     &Quelmor::run_security, &Quelmor::run_error_tracking};
  std::size_t row = 0;
  for (auto run : runs) {
    // The row index follows the order of the runs list, which matches the table order checked in
    // the metric tests.
    const FamilyMetrics& spec = kFamilyMetrics[row++];
    std::string family(spec.family->name);
    for (int i = 0; i < 2; ++i) {
      // Events of earlier families stay in the folder; the family filter keeps them out of later
      // runs, even though every source_type is "other".
      put(family + std::to_string(i) + ".json",
          R"({"event_id": ")" + family + std::to_string(i) + R"(", "source_family": ")" + family +
              R"(", "source_type": "other", "observed_at": "2024-01-0)" + std::to_string(i + 1) +
              R"(", "payload": {}})");
    }
    json signals = signals_json((q.*run)());
    ASSERT_FALSE(signals.empty()) << family;
    for (const json& s : signals) {
      EXPECT_EQ(s["engine_id"], family);
      EXPECT_EQ(s["source_type"], std::string(spec.family->source_type));
      EXPECT_EQ(s["event_ref"], family + "1");
    }
    EXPECT_EQ(output(std::string(spec.family->signal_file)), core::to_indented(signals));
  }
}

// The readers find the signal files by the family table: every family that
// phase 2 runs must be written under its row's file, with its row's names,
// and nothing else may land in phase2/.
TEST_F(FamilyRunTest, EveryFamilyIsWrittenUnderItsTableRow) {
  // The source family and source type of each family's events, as phase 1
  // writes them.
  const std::pair<const char*, const char*> sources[] = {
      {"version_control", "git"}, {"ci", "github_actions"},         {"testing", "junit_xml"},
      {"coverage", "coverage_xml"}, {"dependency", "pip"},          {"schema", "openapi"},
      {"deployment", "github_releases"}, {"config", "terraform"},   {"security", "trivy"},
      {"error_tracking", "sentry"},
  };
  // Two events are written for every family, git included, each naming a file so that git can also
  // produce signals.
  for (const auto& [source_family, source_type] : sources) {
    for (int i = 0; i < 2; ++i) {
      const std::string id = std::string(source_type) + std::to_string(i);
      put(id + ".json", R"({"event_id": ")" + id + R"(", "source_family": ")" + source_family +
                            R"(", "source_type": ")" + source_type + R"(", "observed_at": "2024-01-0)" +
                            std::to_string(i + 1) + R"(", "payload": {"files": ["src/a.cc"]}})");
    }
  }
  Quelmor q(dir_, 50, 1);
  // run_all returns a (family name, signals) pair for each table row, in table order.
  const auto results = q.run_all();
  ASSERT_EQ(results.size(), workdir::kFamilyCount);
  std::set<std::string> expected_files;
  for (std::size_t row = 0; row < workdir::kFamilyCount; ++row) {
    const workdir::SignalFamily& family = workdir::SIGNAL_FAMILIES[row];
    EXPECT_EQ(results[row].first, family.name);
    EXPECT_EQ(family.signal_file, std::string(family.name) + "_signals.json");
    expected_files.insert(std::string(family.signal_file));
    const json written = core::parse_json(output(std::string(family.signal_file)));
    ASSERT_EQ(written.size(), results[row].second.size()) << family.name;
    // With a baseline of 1, each family's second event yields at least one signal, so every file
    // must hold a non-empty list.
    EXPECT_FALSE(written.empty()) << family.name;
    for (const json& signal : written) {
      EXPECT_EQ(signal["engine_id"], family.name);
      EXPECT_EQ(signal["source_type"], family.source_type);
    }
  }
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir_ / "phase2")) files.insert(entry.path().filename().string());
  // phase2/ must hold exactly the table's files and nothing more.
  EXPECT_EQ(files, expected_files);
}

TEST_F(FamilyRunTest, FailedRunKeepsTheOlderFile) {
  plant("coverage_signals.json", "older");
  coverage("a.json", "2024-01-01", "{}");
  put("b.json", R"({"event_id": "b", "source_family": "coverage", "observed_at": "2024-01-02"})");
  Quelmor q(dir_);
  // b has no payload, so its metric function raises core::KeyError, and the older file is left as
  // it was.
  EXPECT_THROW(q.run_coverage(), core::KeyError);
  EXPECT_EQ(output("coverage_signals.json"), "older");

  // A malformed file of another family fails the run as well.
  fs::remove(dir_ / "events" / "b.json");
  // The loader reads every file before filtering, so truncated ci text fails the coverage run too.
  put("z.json", R"({"source_family": "ci", )");
  EXPECT_THROW(q.run_coverage(), core::ParseError);
  EXPECT_EQ(output("coverage_signals.json"), "older");
}

// The run meets its errors in its own order: a metric error surfaces only when
// the emitter reaches that event, so an emitter error at an earlier event wins.
TEST_F(FamilyRunTest, FirstErrorInEventOrderWins) {
  coverage("a.json", "2024-01-01", R"({"line_rate": "high"})");  // stored as is, fails once judged
  coverage("b.json", "2024-01-02", R"({"line_rate": 0.5})");      // judged against "high"
  put("c.json", R"({"event_id": "c", "source_family": "coverage", "observed_at": "2024-01-03"})");
  // With a baseline of 1, a only forms the baseline, b is judged against the text "high" and
  // raises core::TypeError, and c, which has no payload, is never reached.
  Quelmor q(dir_, 50, 1);
  EXPECT_THROW(q.run_coverage(), core::TypeError);

  // "2024-01-01T00" sorts after "2024-01-01" and before "2024-01-02", so c is now judged before b,
  // and c's missing payload raises core::KeyError first.
  put("c.json", R"({"event_id": "c", "source_family": "coverage", "observed_at": "2024-01-01T00"})");
  EXPECT_THROW(q.run_coverage(), core::KeyError);
}

TEST_F(FamilyRunTest, OrderKeyOfTheWrongKindFailsOnlyItsFamily) {
  coverage("a.json", "2024-01-01", "{}");
  put("b.json", R"({"event_id": "b", "source_family": "coverage", "observed_at": 5, "payload": {}})");
  put("c.json", R"({"event_id": "c", "source_family": "ci", "observed_at": "2024-01-01", "payload": {}})");
  Quelmor q(dir_);
  try {
    q.run_coverage();
    ADD_FAILURE() << "no error";
  } catch (const core::TypeError& e) {
    // The loader's own message.
    std::string expected;
    try {
      // Loading the coverage events alone reproduces the loader's error for b's numeric
      // observed_at, so the two messages can be compared.
      q._load_events(std::string("coverage"));
    } catch (const core::TypeError& loader) {
      expected = loader.what();
    }
    EXPECT_EQ(std::string(e.what()), expected);
  }
  // The ci filter removes b before it is checked, so run_ci succeeds; its single event yields no
  // signals and writes "[]".
  EXPECT_EQ(q.run_ci().size(), 0u);
  EXPECT_EQ(output("ci_signals.json"), "[]");
}

}  // namespace
}  // namespace quelmor
