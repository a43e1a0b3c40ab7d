// The run reads large inputs on several threads and keeps only what it reports
// whole: what it finds, and which error it raises first, must be those of the
// loaders called one after the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "veltran/veltran.h"
#include "workdir.h"

namespace veltran {
namespace {

using core::json;

class InputsTest : public testing_support::WorkDirTest {};

json sig(const std::string& ref, const char* metric, json measure) {
  return {{"engine_id", "git"},
          {"source_type", "git"},
          {"metric", metric},
          {"window", {{"type", "rolling"}, {"size", 50}}},
          {"baseline", {{"mean", 4}, {"stddev", 1.0}, {"median", 4}, {"mad", 1}}},
          {"observed", 9},
          {"deviation", {{"measure", measure}, {"unit", "modified_zscore"}, {"degenerate", false}}},
          {"confidence", {{"sample_count", 20}, {"status", "sufficient"}}},
          {"event_ref", ref}};
}

json commit(int i) {
  char time[32];  // a minute apart, in order
  std::snprintf(time, sizeof time, "2024-03-%02dT%02d:%02d:00Z", 1 + i / 1440, i / 60 % 24, i % 60);
  return {{"event_id", testing_support::numbered("e", i)},
          {"source_family", "version_control"},
          {"source_type", "git"},
          {"observed_at", time},
          {"attestation", {{"commit_hash", testing_support::numbered("sha", i)}}},
          {"payload",
           {{"commit_hash", testing_support::numbered("sha", i)}, {"committed_at", time}, {"files", {"a.cc"}}}}};
}

constexpr int kSignals = 3000;  // some megabytes: read in many pieces

// 3000 files_touched signals on 3000 commits; the ones at 1000 and 2900 are
// significant, the one at 2999 is the newest.
json many_signals() {
  json signals = json::array();
  for (int i = 0; i < kSignals; ++i) {
    const double measure = i == 1000 ? 4.5 : i == 2900 ? -2.25 : 0.5;
    signals.push_back(sig(testing_support::numbered("e", i), i == 2900 ? "dispersion" : "files_touched", measure));
  }
  return signals;
}

json explanation(const std::string& ref, const char* metric, const std::string& summary) {
  return {{"engine_id", "git"}, {"source_type", "git"}, {"signal_ref", ref}, {"summary", summary},
          {"details", {{"metric", metric}, {"observed", 9}}}, {"explanation_id", "x"}};
}

TEST_F(InputsTest, ManyPiecesFindWhatOneParseFinds) {
  const json signals = many_signals();
  write_json("phase2/git_signals.json", signals);
  json explanations = json::array();
  for (int i = 0; i < kSignals; ++i) {
    // The first dispersion explanation is the fallback of its metric; the
    // signal at 1000 has its own, twice (the last wins).
    const std::string ref = testing_support::numbered("e", i);
    if (i == 5) explanations.push_back(explanation("e9999", "dispersion", "first of dispersion"));
    if (i == 2500) explanations.push_back(explanation("e9998", "dispersion", "later of dispersion"));
    explanations.push_back(explanation(ref, i == 2900 ? "dispersion-other" : "files_touched",
                                       i == 1000 ? "own, early" : "other " + ref));
  }
  explanations.push_back(explanation("e1000", "files_touched", "own, last"));
  write_json("phase3/explanations.json", explanations);
  for (int i = 0; i < kSignals; ++i) write_event(commit(i));

  Veltran engine(dir_);
  json kept = signals;  // the keys phase 5 reads
  for (json& s : kept) {
    for (const char* key : {"source_type", "window", "confidence"}) s.erase(key);
  }
  EXPECT_EQ(engine._load_signals(), kept);
  const json result = engine.run();
  const json& changes = result["advisory"]["changes"];
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["event_ref"], "e1000");
  EXPECT_EQ(changes[0]["description"], "own, last");
  EXPECT_EQ(changes[0]["trigger_commit"], "sha1000");
  EXPECT_EQ(changes[0]["latest_event_ref"], "e2999");
  EXPECT_EQ(changes[1]["description"], "first of dispersion");
  EXPECT_EQ(changes[1]["latest_event_ref"], "e2900");
  EXPECT_EQ(result["advisory"]["evidence"]["commits"].size(), 2u);

  // The commit list covers every event: accepting from sha2999 on leaves
  // files_touched reported (sha1000 comes earlier), from sha0 on accepts it.
  write_json("accepted_deviations.json",
             json::array({{{"family", "git"}, {"metric", "files_touched"}, {"from_commit", "sha2999"}}}));
  EXPECT_EQ(engine.run()["advisory"]["summary"]["accepted_changes"], 0);
  write_json("accepted_deviations.json",
             json::array({{{"family", "git"}, {"metric", "files_touched"}, {"from_commit", "sha0"}}}));
  EXPECT_EQ(engine.run()["advisory"]["summary"]["accepted_changes"], 1);
}

// The message of what `f` throws, or "" when it throws nothing.
template <typename F>
std::string error_of(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(InputsTest, TheFirstErrorInFileOrderIsReported) {
  Veltran engine(dir_);
  const std::string signals_file = (dir_ / "phase2/git_signals.json").string();
  const struct {
    const char* name;
    std::vector<int> not_a_map;  // element indexes made numbers
    int broken;                  // element index with a stray brace before its reference, or -1
    const char* expected;
  } cases[] = {
      {"a late element that is no map", {2500}, -1, " element 2501 must be a map, not number"},
      {"the first of two", {2700, 2400}, -1, " element 2401 must be a map, not number"},
      // The parse fails before any element is looked at.
      {"a parse error wins", {100}, 2700, ": invalid JSON at offset "},
  };
  for (const auto& c : cases) {
    json signals = many_signals();
    for (int k : c.not_a_map) signals[k] = 7;
    std::string text = core::to_indented(signals);
    if (c.broken >= 0) {
      std::string quoted = "\"";
      quoted += testing_support::numbered("e", c.broken);
      quoted += '"';
      text.insert(text.find(quoted), "}");
    }
    write("phase2/git_signals.json", text);
    EXPECT_EQ(error_of([&] { engine._load_signals(); }).rfind(signals_file + c.expected, 0), 0u)
        << c.name << ": " << error_of([&] { engine._load_signals(); });
    EXPECT_EQ(error_of([&] { engine.run(); }), error_of([&] { engine._load_signals(); })) << c.name;
  }
}

// The signal files are read side by side, and the explanations beside the
// events: still the first error of the loaders one after the other wins.
TEST_F(InputsTest, FilesReadSideBySideFailInLoadOrder) {
  const std::string phase2 = (dir_ / "phase2").string();
  const std::string explanations = (dir_ / "phase3" / "explanations.json").string();
  const std::string events = (dir_ / "events").string();
  const struct {
    const char* name;
    const char* git;       // text of git_signals.json, read first
    const char* testing;   // text of testing_signals.json, read after it
    const char* explained; // text of explanations.json
    bool bad_event;        // an event file that is no JSON
    std::string expected;  // the start of the error
  } cases[] = {
      {"an element of an earlier file before a parse error of a later one", "[7]", "[{", "[]", false,
       phase2 + "/git_signals.json element 1 must be a map, not number"},
      {"a parse error of an earlier file before an element of a later one", "[{", "[7]", "[]", false,
       phase2 + "/git_signals.json: invalid JSON at offset"},
      {"the explanations before the events", "[]", "[]", "[{", true, explanations + ": invalid JSON at offset"},
      {"the events once the explanations are sound", "[]", "[]", "[]", true, events + "/e1.json: invalid JSON"},
  };
  Veltran engine(dir_);
  for (const auto& c : cases) {
    write("phase2/git_signals.json", c.git);
    write("phase2/testing_signals.json", c.testing);
    write("phase3/explanations.json", c.explained);
    for (int i = 0; i < 50; ++i) write_event(commit(i));
    if (c.bad_event) write("events/e1.json", "nope");
    const std::string error = error_of([&] { engine.run(); });
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.name << ": " << error;
  }
}

TEST_F(InputsTest, EventFilesFailInNameOrder) {
  for (int i = 0; i < 400; ++i) write_event(commit(i), testing_support::numbered("f", 1000 + i));
  write("events/f1300.json", "{\"event_id\": ");
  write("events/f1200.json", "[1, 2]");
  Veltran engine(dir_);
  const std::string expected = error_of([&] { engine._load_events(); });
  EXPECT_NE(expected.find("f1200.json"), std::string::npos) << expected;
  write_json("phase2/git_signals.json", json::array({sig("e1", "files_touched", 3.0)}));
  EXPECT_EQ(error_of([&] { engine.run(); }), expected);
}

TEST_F(InputsTest, TheRunsEvidenceIsThatOfTheWholeEvents) {
  // The run holds of each event's lists only what the evidence records; the
  // evidence must not tell.
  auto event = [](const char* id, const char* family, json payload) {
    return json{{"event_id", id}, {"source_family", family}, {"source_type", family},
                {"observed_at", std::string("2024-03-0") + id[1] + "T00:00:00Z"}, {"payload", payload}};
  };
  write_event(event("t1", "testing",
                    {{"trigger", {{"commit_sha", "abc"}}},
                     {"cases",
                      {{{"name", "a"}, {"status", "passed"}}, {{"name", "b"}, {"status", "failed"}},
                       {{"name", "c"}, {"status", "errored"}}, {{"name", "d"}, {"status", "skipped"}}}}}));
  write_event(event("d2", "dependency",
                    {{"dependencies",
                      {{{"name", "x"}, {"direct", true}}, {{"name", "y"}, {"direct", false}}, {{"name", "z"}}}}}));
  write_event(event("s3", "security",
                    {{"findings",
                      {{{"id", "C1"}, {"severity", "critical"}}, {{"id", "C2"}, {"severity", "low"}},
                       {{"id", "C3"}, {"severity", "high"}, {"package", "p"}}}}}));
  auto family_signal = [](const char* family, const char* ref, const char* metric) {
    json s = sig(ref, metric, 3.0);
    s["engine_id"] = family;
    return s;
  };
  write_json("phase2/testing_signals.json", json::array({family_signal("testing", "t1", "total_tests"),
                                                         family_signal("testing", "t1", "skip_rate")}));
  write_json("phase2/dependency_signals.json", json::array({family_signal("dependency", "d2", "dependency_count")}));
  write_json("phase2/security_signals.json", json::array({family_signal("security", "s3", "vulnerability_count")}));
  Veltran engine(dir_);
  auto whole = [&] { return engine._collect_evidence(engine._filter_significant(engine._load_signals()), engine._load_events()); };
  json evidence = engine.run()["advisory"]["evidence"];
  evidence.erase("evidence_id");
  evidence.erase("advisory_ref");
  EXPECT_EQ(evidence, whole());
  EXPECT_EQ(evidence["tests_impacted"].size(), 4u);
  EXPECT_EQ(evidence["dependencies_changed"].size(), 1u);
  EXPECT_EQ(evidence["timeline"].size(), 6u);

  // A list with an entry that is no map is refused as the event is read, by
  // the rule phase 2 applies too, naming the file.
  write_event(event("t1", "testing", {{"cases", {{{"name", "b"}, {"status", "failed"}}, "c"}}}));
  const std::string reason = (dir_ / "events" / "t1.json").string() + " (event 't1'): payload.cases[1] is a text, not a map";
  EXPECT_EQ(error_of(whole), reason);
  EXPECT_EQ(error_of([&] { engine.run(); }), reason);
}

// A signal of the wrong kind is refused as its file is read, as phases 3
// and 4 refuse it, before the explanations and events are looked at.
TEST_F(InputsTest, ASignalOfTheWrongKindIsRefusedWithItsFile) {
  write_json("phase2/git_signals.json", json::array({sig("e1", "files_touched", "high")}));
  write("phase3/explanations.json", "[{");
  write("events/e1.json", "nope");
  Veltran engine(dir_);
  EXPECT_EQ(error_of([&] { engine.run(); }), (dir_ / "phase2" / "git_signals.json").string() +
                                                 " element 1: deviation.measure must be a number or null, not string");
  write_json("phase2/git_signals.json", json::array({sig("e1", "files_touched", 3.0)}));
  EXPECT_THROW(engine.run(), core::ParseError);
  // Without any signal the other files are still read, and checked.
  write_json("phase2/git_signals.json", json::array());
  EXPECT_THROW(engine.run(), core::ParseError);
  write_json("phase3/explanations.json", json::array());
  write_event(commit(1));
  EXPECT_EQ(engine.run()["status"], "no_signals");
}

}  // namespace
}  // namespace veltran
