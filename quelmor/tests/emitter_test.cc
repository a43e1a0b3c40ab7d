/*
 * Tests of how Quelmor turns events into signals and writes them: events_with builds events whose
 * metric map sits under "m", emit runs _emit_signals with metrics_of as the metric reader and
 * converts the signals to their JSON records, and each test checks window size, minimum baseline,
 * the numbers in a record, error cases, or the written signal file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "quelmor/quelmor.h"
#include "tavren_test/temp_dir.h"

namespace quelmor {
namespace {

namespace fs = std::filesystem;
using core::json;

class EmitterTest : public tavren_test::TempDirTest {
 protected:
  // Events e1, e2, ... whose metric map is the event's "m" map.
  static std::vector<json> events_with(const std::vector<json>& metric_maps) {
    std::vector<json> events;
    for (std::size_t k = 0; k < metric_maps.size(); ++k) {
      // Ids run from e1, so events_with({a, b}) gives e1 holding a and e2 holding b.
      events.push_back({{"event_id", std::string("e") + std::to_string(k + 1)}, {"m", metric_maps[k]}});
    }
    return events;
  }
  static json metrics_of(const json& event) { return event.at("m"); }

  // The signals as their JSON records.
  json emit(const Quelmor& engine, const std::vector<json>& events) {
    return signals_json(engine._emit_signals(events, "ci", "github_actions", metrics_of, nullptr));
  }
};

TEST_F(EmitterTest, SixthEventIsTheFirstJudgedAndTheFiftyFirstIsSufficient) {
  std::vector<json> maps;
  // x cycles 0, 1, 2, so the baseline is never flat.
  for (int k = 0; k < 52; ++k) maps.push_back({{"x", k % 3}});
  Quelmor engine(dir_);
  auto signals = emit(engine, events_with(maps));
  // The default engine needs five earlier values, so 52 events give 52 - 5 = 47 signals, the first
  // for e6.
  ASSERT_EQ(signals.size(), 47u);
  EXPECT_EQ(signals[0]["event_ref"], "e6");
  EXPECT_EQ(signals[0]["confidence"], json({{"sample_count", 5}, {"status", "accumulating"}}));
  EXPECT_EQ(signals[44]["event_ref"], "e50");
  EXPECT_EQ(signals[44]["confidence"]["status"], "accumulating");
  EXPECT_EQ(signals[45]["event_ref"], "e51");
  // e51 is judged against e1..e50, the first time the baseline reaches 50 and turns sufficient;
  // e50 had only 49.
  EXPECT_EQ(signals[45]["confidence"], json({{"sample_count", 50}, {"status", "sufficient"}}));
  EXPECT_EQ(signals[46]["confidence"]["sample_count"], 50);  // the window drops its oldest
}

// A window of 50 and a minimum of 2, so e3 is judged against e1 and e2.
TEST_F(EmitterTest, FlatBaselineOfTwoGivesTheWholeDegenerateRecord) {
  Quelmor engine(dir_, 50, 2);
  // Two equal values give a stddev of 0, which the record marks as degenerate with a measure of
  // 0.0.
  auto signals = emit(engine, events_with({{{"x", 10}}, {{"x", 10}}, {{"x", 12}}}));
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(core::to_indented(signals[0]), R"({
  "engine_id": "ci",
  "source_type": "github_actions",
  "metric": "x",
  "window": {
    "type": "rolling",
    "size": 50
  },
  "baseline": {
    "mean": 10,
    "stddev": 0.0,
    "median": 10.0,
    "mad": 0.0
  },
  "observed": 12,
  "deviation": {
    "measure": 0.0,
    "unit": "degenerate",
    "degenerate": true
  },
  "confidence": {
    "sample_count": 2,
    "status": "accumulating"
  },
  "event_ref": "e3"
})");
}

TEST_F(EmitterTest, BaselineMeanAndStddevAreExact) {
  struct Case {
    std::vector<json> baseline;
    const char* mean;
    const char* stddev;
  };
  // The stddevs divide by the count, not by count - 1: {2,4,4,4,5,5,7,9} has mean 5 and squared
  // distances summing to 32, and 32 / 8 = 4 gives 2.0. An all-integer baseline with an exact mean
  // gives an integer ("5"), while a float in the baseline gives "4.0".
  const Case cases[] = {
      {{0.1, 0.2, 0.4}, "0.23333333333333334", "0.12472191289246472"},
      {{2, 4, 4, 4, 5, 5, 7, 9}, "5", "2.0"},
      {{3, 4, 5}, "4", "0.816496580927726"},
      {{3, 4}, "3.5", "0.5"},
      {{3, 4.0, 5}, "4.0", "0.816496580927726"},
  };
  for (const Case& c : cases) {
    std::vector<json> maps;
    for (const json& v : c.baseline) maps.push_back({{"x", v}});
    maps.push_back({{"x", 1}});
    // The minimum equals the baseline's size, so only the trailing x = 1 event is judged.
    Quelmor engine(dir_, 50, static_cast<int>(c.baseline.size()));
    auto signals = emit(engine, events_with(maps));
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(core::to_store(signals[0]["baseline"]["mean"]), c.mean) << c.baseline.size();
    EXPECT_EQ(core::to_store(signals[0]["baseline"]["stddev"]), c.stddev) << c.baseline.size();
  }
}

TEST_F(EmitterTest, NullValueGivesNoSignalButTheEventTakesItsPlaceInTheWindow) {
  Quelmor engine(dir_, 2, 2);
  // The null event pushes e1 out, so e4's baseline holds one value only.
  EXPECT_TRUE(emit(engine, events_with({{{"x", 1}}, {{"x", 1}}, {{"x", nullptr}}, {{"x", 5}}})).empty());
  // Without the null, e3 has the two 1s of e1 and e2 and is judged.
  EXPECT_EQ(emit(engine, events_with({{{"x", 1}}, {{"x", 1}}, {{"x", 5}}})).size(), 1u);
}

// b first appears in e3, so its baseline reaches the minimum of 2 only at e5.
TEST_F(EmitterTest, MetricMissingEarlyIsJudgedOnceEnoughCarryIt) {
  Quelmor engine(dir_, 50, 2);
  auto signals = emit(engine, events_with({{{"a", 1}}, {{"a", 1}}, {{"a", 1}, {"b", 1}},
                                           {{"a", 1}, {"b", 1}}, {{"b", 2}, {"a", 2}}}));
  std::vector<std::string> got;
  for (const json& s : signals) got.push_back(s["event_ref"].get<std::string>() + ":" + s["metric"].get<std::string>());
  // Each event's signals follow its own metric order.
  EXPECT_EQ(got, (std::vector<std::string>{"e3:a", "e4:a", "e5:b", "e5:a"}));
}

TEST_F(EmitterTest, EventRefIsStoredIdOrEmpty) {
  // The first two events have no event_id, and the third's id is the number 42.
  std::vector<json> events = {{{"m", {{"x", 1}}}}, {{"m", {{"x", 2}}}}, {{"m", {{"x", 3}}}, {"event_id", 42}}};
  events.push_back({{"m", {{"x", 4}}}});
  Quelmor engine(dir_, 50, 2);
  auto signals = emit(engine, events);
  ASSERT_EQ(signals.size(), 2u);
  // The id is kept as its JSON value, so 42 stays a number rather than becoming the text "42".
  EXPECT_EQ(core::to_store(signals[0]["event_ref"]), "42");
  // e4 has no event_id, so its ref is the empty text.
  EXPECT_EQ(core::to_store(signals[1]["event_ref"]), "\"\"");
}

TEST_F(EmitterTest, NoSignalWithoutEnoughWindow) {
  std::vector<json> maps(10, json{{"x", 1}});
  // Both windows are smaller than the minimum of 5, so no event is ever judged.
  for (auto [window, min] : {std::pair{0, 5}, std::pair{4, 5}}) {
    Quelmor engine(dir_, window, min);
    EXPECT_TRUE(emit(engine, events_with(maps)).empty()) << window;
  }
  Quelmor engine(dir_);
  // With the defaults, five events leave the fifth with only four earlier values.
  EXPECT_TRUE(emit(engine, events_with(std::vector<json>(5, json{{"x", 1}}))).empty());
}

TEST_F(EmitterTest, WindowDataIsOfferedEachEventWithItsMetrics) {
  Quelmor engine(dir_, 50, 1);
  std::vector<std::string> seen;
  auto window_fn = [&](const json& event, const json& metrics) -> json {
    seen.push_back(event["event_id"].get<std::string>() + "=" + core::to_store(metrics));
    return {{"extra", true}};
  };
  auto signals = engine._emit_signals(events_with({{{"x", 1}}, {{"x", 2}}}), "ci", "github_actions", metrics_of,
                                      window_fn);
  // Every event is offered, including e1, which is never judged, each with the metric map
  // metrics_of returned.
  EXPECT_EQ(seen, (std::vector<std::string>{"e1={\"x\": 1}", "e2={\"x\": 2}"}));
  EXPECT_EQ(signals.size(), 1u);
}

TEST_F(EmitterTest, BadInputsEndTheCall) {
  Quelmor engine(dir_, 50, 1);
  // A text in the baseline is met at the mean; a text observed at the deviation.
  EXPECT_THROW(emit(engine, events_with({{{"x", "a"}}, {{"x", 1}}})), core::TypeError);
  EXPECT_THROW(emit(engine, events_with({{{"x", 1}}, {{"x", "a"}}})), core::TypeError);
  // A boolean is no metric value either, judged or in the baseline.
  for (const auto& values : {events_with({{{"x", true}}, {{"x", 1}}}), events_with({{{"x", 1}}, {{"x", false}}})}) {
    try {
      emit(engine, values);
      ADD_FAILURE() << "a boolean was judged";
    } catch (const core::TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("value of x must be a number, not boolean"), std::string::npos);
    }
  }
  auto not_a_map = [](const json&) { return json::array(); };
  EXPECT_THROW(engine._emit_signals(events_with({{}}), "ci", "t", not_a_map, nullptr), core::TypeError);
  // Below range: an empty baseline has no mean; a negative window fails at once.
  Quelmor zero(dir_, 50, 0);
  // With a minimum of 0, the first event is judged against nothing and fails.
  EXPECT_THROW(emit(zero, events_with({{{"x", 1}}})), core::Error);
  // A null value is never judged, so the empty baseline is not reached.
  EXPECT_NO_THROW(emit(zero, events_with({{{"x", nullptr}}})));
  Quelmor negative(dir_, -1, 5);
  // The error comes from the window setting, since there are no events to judge.
  EXPECT_THROW(emit(negative, {}), core::Error);
}

TEST_F(EmitterTest, SignalFileIsTheIndentedListAndReplacesTheOldOne) {
  Quelmor engine(dir_, 50, 1);
  auto signals = engine._emit_signals(events_with({{{"x", 1}}, {{"x", 2.5}, {"y", 0}}, {{"x", 3}, {"y", 1}}}), "ci",
                                      "github_actions", metrics_of, nullptr);
  ASSERT_EQ(signals.size(), 3u);
  // The old text is longer than the new list, so the comparison below shows the file was replaced
  // and not overwritten in place with old bytes left at its end.
  core::write_file_atomic(dir_ / "phase2" / "ci_signals.json", "old content that is longer than the new");
  engine._write_signals("ci_signals.json", signals);
  EXPECT_EQ(core::read_file(dir_ / "phase2" / "ci_signals.json"), core::to_indented(signals_json(signals)));
  // An empty list still writes a file, holding "[]".
  engine._write_signals("ci_signals.json", {});
  EXPECT_EQ(core::read_file(dir_ / "phase2" / "ci_signals.json"), "[]");
}

}  // namespace
}  // namespace quelmor
