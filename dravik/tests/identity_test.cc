// The compact explanations against the record form: on a work directory of
// signals of every family, every sentence, awkward numbers and texts and
// shapes that phase 2 does not write, explanations.json and the returned
// records must be exactly what the JSON records of the same explanations give.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/json.h"
#include "dravik/dravik.h"
#include "tavren_test/temp_dir.h"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using core::json;
using namespace std::chrono;

// Every metric with a sentence of its own, some that take the generic one,
// and the yes/no metrics.
const char* const kMetrics[] = {
    "files_touched",  "dispersion",          "change_locality", "cochange_novelty_ratio", "run_duration",
    "total_tests",    "suite_duration",      "skip_rate",       "dependency_count",       "max_depth",
    "endpoint_count", "type_count",          "field_count",     "schema_churn",           "release_cadence_hours",
    "asset_count",    "resource_count",      "resource_type_count", "config_churn",       "event_count",
    "user_count",     "vulnerability_count", "critical_count",  "fixable_ratio",          "failure_rate",
    "line_rate",      "branch_rate",         "run_failed",      "is_prerelease",          "is_unhandled",
};

json any_number(std::mt19937_64& rng) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double floats[] = {0.0, -0.0, 1.0, -1.5, 0.1, 0.5, 2.5, 1e-05, 0.0001, 1e16, 123456789012345.6,
                           1.5e+300, 5e-324, std::numeric_limits<double>::quiet_NaN(), kInf, -kInf, 2.0 / 3.0};
  switch (rng() % 7) {
    case 0: return static_cast<std::int64_t>(rng() % 2000) - 1000;
    case 1: return static_cast<std::int64_t>(rng());  // the whole signed range
    case 2: return std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(rng() % 1000);
    case 3: return floats[rng() % std::size(floats)];
    case 4: {
      // Random bit patterns reach every exponent, subnormals included.
      std::uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    default: return static_cast<double>(rng() % 100000) / 100.0;
  }
}

std::string any_text(std::mt19937_64& rng) {
  const char* const pieces[] = {"ci-", "0123abc", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f", "\xc3\xa9",
                                "\xe2\x80\x94", "\xf0\x9f\x98\x80", " ", "{}"};
  std::string out;
  for (std::size_t k = 1 + rng() % 5; k > 0; --k) out += pieces[rng() % std::size(pieces)];
  return out;
}

json any_signal(std::mt19937_64& rng, const char* family, std::size_t k) {
  const char* metric = kMetrics[k % std::size(kMetrics)];
  json baseline = {{"mean", any_number(rng)}, {"stddev", any_number(rng)}, {"median", any_number(rng)},
                   {"mad", rng() % 3 == 0 ? json(0.0) : any_number(rng)}};
  json signal = {
      {"engine_id", family},
      {"source_type", family},
      {"metric", rng() % 20 == 0 ? json(any_text(rng)) : json(metric)},
      {"window", {{"type", "rolling"}, {"size", rng() % 5 == 0 ? any_number(rng) : json(50)}}},
      {"baseline", baseline},
      {"observed", any_number(rng)},
      {"deviation",
       {{"measure", any_number(rng)}, {"unit", "modified_zscore"}, {"degenerate", rng() % 4 == 0}}},
      {"confidence", {{"sample_count", any_number(rng)}, {"status", rng() % 2 ? "sufficient" : "accumulating"}}},
      {"event_ref", rng() % 3 == 0 ? any_text(rng) : "evt-" + std::to_string(k)},
  };
  // Shapes that phase 2 does not write, taken as they come. (A value of a kind
  // that the signal rules refuse is refused, as phases 4 and 5 refuse it:
  // dravik_test.)
  switch (rng() % 16) {
    case 0: signal.erase("event_ref"); break;
    case 1: signal["event_ref"] = nullptr; break;
    case 2: signal["baseline"]["p90"] = 3; break;
    case 3: signal["deviation"] = {{"unit", "iqr_normalized"}, {"measure", 1.5}, {"degenerate", false}}; break;
    case 4: signal["baseline"].erase("median"); signal["deviation"]["degenerate"] = false; break;
    case 5: signal["deviation"].erase("degenerate"); break;
    case 6: signal["confidence"]["status"] = nullptr; break;
    case 7: signal["source_type"] = rng() % 2 ? json(7) : json::array({1, "x"}); break;
    case 8: signal["extra"] = {{"not", "carried"}}; break;
    case 9: signal["window"]["note"] = "dropped"; break;
    case 10: signal["confidence"]["extra"] = true; break;
    default: break;
  }
  return signal;
}

class IdentityTest : public tavren_test::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "phase2");
    // Every explanation gets a time of its own, some at a whole second.
    static std::atomic<int> tick{0};
    core::set_clock([] {
      const int t = tick.fetch_add(1);
      return core::TimePoint{sys_days{2025y / 1 / 31} + seconds(t / 3) + microseconds(t % 3 == 0 ? 0 : 7 * t)};
    });
  }
  void TearDown() override { core::set_clock({}); }
  // Runs phase 3 on dir_ and checks the file and the records against the
  // record form of the same signals, with the times the run gave.
  void expect_record_form() {
  Dravik engine(dir_);
    const Explanations explanations = engine.run();
    const json signals = engine._load_signals();
    ASSERT_EQ(explanations.size(), signals.size());

    json expected = json::array();
    std::size_t index = 0;
    for (const Explanation& e : explanations) {
      const json& s = signals[index];
      const json got = e.to_json();
      json record = json::object();
      record["engine_id"] = s["engine_id"];
      record["source_type"] = s["source_type"];
      record["signal_ref"] = s.contains("event_ref") ? s["event_ref"] : json(nullptr);
      record["summary"] = engine._template(s);
      record["details"] = {{"metric", s["metric"]}, {"observed", s["observed"]}, {"baseline", s["baseline"]},
                           {"deviation", s["deviation"]}};
      record["confidence"] = s["confidence"];
      record["generated_at"] = got["generated_at"];
      record["explanation_id"] = Dravik::_hash(record);
      ASSERT_EQ(core::to_indented(got), core::to_indented(record)) << index;
      EXPECT_EQ(e.summary(), record["summary"].get<std::string>()) << index;
      EXPECT_EQ(e.explanation_id(), record["explanation_id"].get<std::string>()) << index;
      expected.push_back(std::move(record));
      ++index;
    }
    EXPECT_EQ(index, signals.size());
    EXPECT_EQ(core::read_file(dir_ / "phase3" / "explanations.json"), core::to_indented(expected));
    // NaN is unequal to itself, so the trees are compared by their text.
    EXPECT_TRUE(core::to_indented(static_cast<json>(explanations)) == core::to_indented(expected));
    for (std::size_t k : {std::size_t{0}, signals.size() / 2, signals.size() - 1}) {
      EXPECT_EQ(explanations[k].explanation_id(), expected[k]["explanation_id"]) << k;
    }
    EXPECT_THROW(explanations[signals.size()], std::out_of_range);
  }
};

TEST_F(IdentityTest, FileAndRecordsAreThoseOfTheRecordForm) {
  std::mt19937_64 rng(20250131);
  std::size_t k = 0;
  for (const auto& [family, file] : SIGNAL_FILES) {
    json signals = json::array();
    // Enough signals for several chunks of work in the larger files.
    const std::size_t count = family == "git" ? 2600 : 40 + rng() % 400;
    for (std::size_t i = 0; i < count; ++i) signals.push_back(any_signal(rng, std::string(family).c_str(), k++));
    // Some files on one line: the reading must not depend on the layout.
    core::write_file_atomic(dir_ / "phase2" / std::string(file),
                            rng() % 3 == 0 ? core::to_store(signals) : core::to_indented(signals));
  }

  expect_record_form();
}

TEST_F(IdentityTest, ChunksPastTheBuffersInFlightAreWrittenWholeAndInOrder) {
  // More chunks than the writer keeps buffers for on eight workers, so that
  // every buffer is filled again after it was written; a buffer filled before
  // its text was written, or not emptied, shows in the file.
  std::mt19937_64 rng(20250214);
  json signals = json::array();
  for (std::size_t k = 0; k < 12000; ++k) signals.push_back(any_signal(rng, "testing", k));
  core::write_file_atomic(dir_ / "phase2" / "testing_signals.json", core::to_indented(signals));
  expect_record_form();
}

TEST_F(IdentityTest, TextsThatOnlyAReaderResolvesTakeItsRules) {
  const std::string base =
      R"("engine_id": "ci", "source_type": "github_actions", "metric": "run_duration", )"
      R"("window": {"type": "rolling", "size": 50}, )";
  const std::string rest =
      R"("deviation": {"measure": 1.5, "unit": "modified_zscore", "degenerate": false}, )"
      R"("confidence": {"sample_count": 50, "status": "sufficient"}, "event_ref": "e")";
  const std::string baseline = R"("baseline": {"mean": 10, "stddev": 1.0, "median": 10.0, "mad": 1.0}, )";
  const std::string signals[] = {
      // repeated keys keep their last value
      "{" + base + baseline + R"("observed": 1, "observed": 25.5, )" + rest + "}",
      "{" + base + baseline + R"("baseline": {"mean": 1, "stddev": 0.0, "median": 1, "mad": 0}, "observed": 3, )" +
          rest + "}",
      "{" + base + R"("window": {"size": 50, "size": 7}, )" + baseline + R"("observed": 3, )" + rest + "}",
      // numbers in every spelling the reader takes
      "{" + base + R"("baseline": {"mean": NaN, "stddev": Infinity, "median": -Infinity, "mad": 1E2}, )" +
          R"("observed": -0, )" + rest + "}",
      "{" + base + R"("baseline": {"mean": 1e300, "stddev": 1e-400, "median": 9223372036854775807, )" +
          R"("mad": -9223372036854775808}, "observed": 1.0e2, )" + rest + "}",
      // keys in another order, keys nobody reads, escapes in texts
      "{" + rest + ", " + baseline + R"("observed": 2, )" + base + R"("x": [1, {"y": null}]})",
      "{" + base + baseline + R"("observed": 2, )" + rest.substr(0, rest.size() - 3) +
          R"("\u00e9\ud83d\ude00\n\"\\\/"})",
  };
  std::string text = "[";
  for (const std::string& signal : signals) text += (text.size() > 1 ? ",\n" : "\n") + signal;
  text += "\n]";
  core::write_file_atomic(dir_ / "phase2" / "ci_signals.json", text);
  expect_record_form();
}

TEST_F(IdentityTest, WordingForOneThreadIsAskedInSignalOrder) {
  json signals = json::array();
  std::mt19937_64 rng(7);
  for (std::size_t k = 0; k < 3000; ++k) {
    json s = any_signal(rng, "ci", k);
    s["observed"] = static_cast<std::int64_t>(k);
    s["deviation"]["degenerate"] = false;
    signals.push_back(std::move(s));
  }
  core::write_file_atomic(dir_ / "phase2" / "ci_signals.json", core::to_indented(signals));
  std::vector<json> seen;  // unguarded: a second thread would be a data race
  Wording wording = Wording::Default();
  wording.any_thread = false;
  wording.relative_change = [&](const json& value, const json&) {
    seen.push_back(value);
    return std::string("changed");
  };
  EXPECT_EQ(Dravik(dir_, wording).run().size(), 3000u);
  ASSERT_EQ(seen.size(), 3000u);
  for (std::size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k], static_cast<std::int64_t>(k));
}

TEST_F(IdentityTest, FirstErrorInSignalOrderAndNothingWritten) {
  json signals = json::array();
  std::mt19937_64 rng(11);
  for (std::size_t k = 0; k < 6000; ++k) signals.push_back(any_signal(rng, "testing", k));
  signals[1500].erase("deviation");
  signals[4000].erase("engine_id");
  signals[5000]["observed"] = "high";
  core::write_file_atomic(dir_ / "phase2" / "testing_signals.json", core::to_indented(signals));
  fs::create_directories(dir_ / "phase3");
  core::write_file_atomic(dir_ / "phase3" / "explanations.json", "earlier");
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      Dravik(dir_).run();
      FAIL() << "no error";
    } catch (const core::KeyError& e) {
      EXPECT_EQ(e.key(), "deviation");
    }
  }
  EXPECT_EQ(core::read_file(dir_ / "phase3" / "explanations.json"), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "phase3"), fs::directory_iterator()), 1);
}

TEST_F(IdentityTest, ABadValueLateInALargeFileFailsAsTheWholeParseDoes) {
  json signals = json::array();
  std::mt19937_64 rng(13);
  for (std::size_t k = 0; k < 4000; ++k) signals.push_back(any_signal(rng, "ci", k));
  std::string text = core::to_indented(signals);
  // An integer beyond every 64-bit range, three quarters into the file.
  const std::size_t at = text.find("\"observed\": ", 3 * text.size() / 4);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = text.find(",\n", at);
  text.replace(at + 12, end - at - 12, "99999999999999999999999");
  const fs::path path = dir_ / "phase2" / "ci_signals.json";
  core::write_file_atomic(path, text);
  std::string expected;
  try {
    core::parse_json(text, path.string());
  } catch (const core::ParseError& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  try {
    Dravik(dir_).run();
    FAIL() << "no error";
  } catch (const core::ParseError& e) {
    EXPECT_EQ(e.what(), expected);
  }
}

}  // namespace
}  // namespace dravik
