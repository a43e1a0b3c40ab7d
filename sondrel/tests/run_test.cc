#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/hash.h"
#include "sondrel/fingerprint.h"
#include "sondrel/sondrel.h"
#include "sondrel_test_support.h"

namespace sondrel {
namespace {

using namespace testing_support;

class RunTest : public WorkDirTest {
 protected:
  // Two deviating signals and one that does not deviate.
  void write_batch() {
    write_signals("git", json::array({signal("git", "files_touched", 4.0, "g1"),
                                      signal("git", "dispersion", 0.3, "g1")}));
    write_signals("ci", json::array({signal("ci", "run_duration", -2.5, "c1")}));
  }
  static std::string batch_fp() {
    return compute_fingerprint({{"git", "files_touched", "increased"}, {"ci", "run_duration", "decreased"}});
  }
  std::string summary_text() const { return core::read_file(summary_path()); }
};

TEST_F(RunTest, NoSignalsTouchesNothing) {
  write_signals("coverage", json::array({signal("coverage", "m", 9.0, "cov")}));
  write("phase4/phase4_summary.json", "earlier");
  write("phase3/explanations.json", "not json");  // never read
  Sondrel engine(dir_);
  const std::string stale = store_pattern(engine.kb(), "fpold", {{"last_seen", days_ago(365)}});

  json result = engine.run();
  EXPECT_EQ(core::to_store(result), R"({"status": "no_signals", "patterns_discovered": 0, "patterns_recognized": 0})");
  EXPECT_EQ(summary_text(), "earlier");
  EXPECT_TRUE(engine.kb().get_pattern_by_fingerprint("fpold")) << "decay must not run";
  engine.close();
}

TEST_F(RunTest, NoSignalsIgnoresABrokenExplanationsFile) {
  write_signals("git", json::array());
  write_signals("ci", json::array());
  write("phase3/explanations.json", "[{");
  Sondrel engine(dir_);
  EXPECT_EQ(engine.run()["status"], "no_signals");
  EXPECT_FALSE(fs::exists(summary_path()));
  engine.close();
}

TEST_F(RunTest, OnlyDegenerateSignalsCompleteWithoutFingerprint) {
  write_signals("git", json::array({signal("git", "files_touched", 0.0, "g1", "degenerate"),
                                    signal("git", "dispersion", nullptr, "g2"),
                                    signal("git", "change_locality", 1.5, "g3")}));
  Sondrel engine(dir_);
  json result = engine.run();
  EXPECT_EQ(summary_text(),
            "{\n"
            "  \"status\": \"complete\",\n"
            "  \"total_signals\": 3,\n"
            "  \"deviating_signals\": 0,\n"
            "  \"batch_fingerprint\": null,\n"
            "  \"patterns_recognized\": 0,\n"
            "  \"patterns_incremented\": 0,\n"
            "  \"patterns_discovered\": 0,\n"
            "  \"patterns_enriched\": 0,\n"
            "  \"patterns_promoted\": 0,\n"
            "  \"patterns_expired\": 0,\n"
            "  \"knowledge_artifacts\": 0,\n"
            "  \"details\": []\n"
            "}");
  EXPECT_EQ(core::to_indented(result), summary_text());
  engine.close();
}

TEST_F(RunTest, KnowledgePathReportsTheArtifactAndLeavesTheStoreAlone) {
  write_batch();
  Sondrel engine(dir_);
  auto& kb = engine.kb();
  const std::string pid = store_pattern(kb, batch_fp(), {{"occurrence_count", 10},
                                                         {"description_statistical", "Ci and git move together."},
                                                         {"description_semantic", ""}});
  const std::string kid = engine._promote_pattern(*kb.get_pattern(pid));
  // A live local pattern with the fingerprint as well: knowledge comes first.
  const std::string other = store_pattern(kb, batch_fp(), {{"discovery_method", "presence"}, {"occurrence_count", 3}});

  json result = engine.run();
  EXPECT_EQ(summary_text(),
            "{\n"
            "  \"status\": \"complete\",\n"
            "  \"total_signals\": 3,\n"
            "  \"deviating_signals\": 2,\n"
            "  \"batch_fingerprint\": \"" + batch_fp() + "\",\n"
            "  \"patterns_recognized\": 1,\n"
            "  \"patterns_incremented\": 0,\n"
            "  \"patterns_discovered\": 0,\n"
            "  \"patterns_enriched\": 0,\n"
            "  \"patterns_promoted\": 0,\n"
            "  \"patterns_expired\": 0,\n"
            "  \"knowledge_artifacts\": 1,\n"
            "  \"details\": [\n"
            "    {\n"
            "      \"action\": \"recognized\",\n"
            "      \"fingerprint\": \"" + batch_fp() + "\",\n"
            "      \"knowledge_id\": \"" + kid + "\",\n"
            "      \"description\": \"Ci and git move together.\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ((*kb.get_pattern(other))["occurrence_count"], 3);
  EXPECT_EQ((*kb.get_pattern(pid))["occurrence_count"], 10);
  EXPECT_TRUE(kb.get_pattern_signals(pid).empty());
  engine.close();
}

TEST_F(RunTest, PatternPathCountsAndPromotesAtTen) {
  // 25 signals with references, the first two deviating; every signal counts
  // for the references, the first 20 are linked.
  json git = json::array({signal("git", "files_touched", 4.0, "e00")});
  json ci = json::array({signal("ci", "run_duration", -2.5, "e01")});
  for (int i = 2; i < 25; ++i) {
    char ref[8];
    std::snprintf(ref, sizeof ref, "e%02d", i);
    ci.push_back(signal("ci", "run_failed", 0.1, ref));
  }
  ci.push_back(signal("ci", "run_failed", 0.1, ""));
  write_signals("git", git);
  write_signals("ci", ci);

  Sondrel engine(dir_);
  auto& kb = engine.kb();
  const std::string pid = store_pattern(kb, batch_fp(), {{"occurrence_count", 9}, {"last_seen", days_ago(30)}});

  json result = engine.run();
  EXPECT_EQ(result["patterns_incremented"], 1);
  EXPECT_EQ(result["patterns_promoted"], 1);
  EXPECT_EQ(result["patterns_recognized"], 0);
  EXPECT_EQ(result["knowledge_artifacts"], 1);
  const std::string kid = core::content_hash16({{"derived_from", pid}, {"fingerprint", batch_fp()}});
  EXPECT_EQ(core::to_store(result["details"]),
            R"([{"action": "promoted", "pattern_id": ")" + pid + R"(", "knowledge_id": ")" + kid + R"("}])");

  json pattern = *kb.get_pattern(pid);
  EXPECT_EQ(pattern["occurrence_count"], 10);
  EXPECT_EQ(pattern["last_seen"], days_ago(0));
  EXPECT_EQ(pattern["confidence_tier"], "confirmed");
  EXPECT_EQ((*kb.get_knowledge(kid))["support_count"], 10);
  json links = kb.get_pattern_signals(pid);
  ASSERT_EQ(links.size(), 20u);
  EXPECT_EQ(links.front()["signal_ref"], "e00");
  EXPECT_EQ(links.back()["signal_ref"], "e19");
  EXPECT_EQ(core::to_indented(result), summary_text());

  // Promoted: the next run with the same batch takes the knowledge path.
  json again = engine.run();
  EXPECT_EQ(again["patterns_recognized"], 1);
  EXPECT_EQ(again["patterns_incremented"], 0);
  EXPECT_EQ((*kb.get_pattern(pid))["occurrence_count"], 10);
  engine.close();
}

TEST_F(RunTest, PatternPathBelowThresholdAndWithoutReferences) {
  write_signals("git", json::array({signal("git", "files_touched", 4.0, "")}));
  write_signals("ci", json::array({signal("ci", "run_duration", -2.5, nullptr)}));
  Sondrel engine(dir_);
  const std::string pid = store_pattern(engine.kb(), batch_fp(), {{"occurrence_count", 3}, {"last_seen", days_ago(5)}});
  json result = engine.run();
  EXPECT_EQ(result["patterns_incremented"], 1);
  EXPECT_EQ(result["patterns_promoted"], 0);
  EXPECT_TRUE(result["details"].empty());
  json pattern = *engine.kb().get_pattern(pid);
  EXPECT_EQ(pattern["occurrence_count"], 4);
  EXPECT_EQ(pattern["last_seen"], days_ago(0));
  EXPECT_TRUE(engine.kb().get_pattern_signals(pid).empty());
  engine.close();
}

TEST_F(RunTest, OnlyLocalLivePatternsAreRecognised) {
  write_batch();
  Sondrel engine(dir_);
  auto& kb = engine.kb();
  const std::string community = store_pattern(kb, batch_fp(), {{"scope", "community"}, {"occurrence_count", 4}});
  const std::string expired = store_pattern(kb, batch_fp(), {{"discovery_method", "presence"},
                                                             {"occurrence_count", 4}});
  kb.expire_pattern(expired);
  json result = engine.run();
  EXPECT_EQ(result["patterns_incremented"], 0);
  EXPECT_EQ(result["patterns_recognized"], 0);
  EXPECT_EQ(result["batch_fingerprint"], batch_fp());
  EXPECT_EQ((*kb.get_pattern(community))["occurrence_count"], 4);
  EXPECT_EQ((*kb.get_pattern(expired))["occurrence_count"], 4);
  engine.close();
}

TEST_F(RunTest, DecayFollowsEitherRoad) {
  write_batch();
  Sondrel engine(dir_);
  auto& kb = engine.kb();
  const std::string stale = store_pattern(kb, "fp91", {{"last_seen", days_ago(91)}});
  store_pattern(kb, "fpc", {{"last_seen", days_ago(200)}, {"confidence_tier", "confirmed"}});
  const std::string live = store_pattern(kb, batch_fp(), {{"last_seen", days_ago(100)}, {"occurrence_count", 2}});

  json result = engine.run();
  // The recognised pattern was seen now, so it is not stale any more.
  EXPECT_EQ(result["patterns_incremented"], 1);
  EXPECT_EQ(result["patterns_expired"], 1);
  EXPECT_FALSE(kb.get_pattern_by_fingerprint("fp91"));
  EXPECT_TRUE(kb.get_pattern_by_fingerprint("fpc"));
  EXPECT_TRUE(kb.get_pattern_by_fingerprint(batch_fp()));
  EXPECT_EQ(kb.get_pattern_history(stale).back()["action"], "expired");
  engine.close();
}

TEST_F(RunTest, FailuresLeaveTheSummaryFileAlone) {
  write_batch();
  write("phase4/phase4_summary.json", "earlier");
  struct Case {
    const char* explanations;
    bool llm;
  };
  const Case cases[] = {
      {"[{\"signal_ref\": \"g1\"}, 5]", false},
      {"[{\"signal_ref\": \"g1\"}, 5]", true},
      {"{\"signal_ref\": \"g1\"}", false},
      {"[{\"signal_ref\": ", false},
  };
  for (const auto& c : cases) {
    write("phase3/explanations.json", c.explanations);
    ScopedEnv on("PHASE4B_ENABLED", c.llm ? "true" : nullptr);
    Sondrel engine(dir_);
    EXPECT_THROW(engine.run(), core::Error) << c.explanations;
    EXPECT_EQ(summary_text(), "earlier");
    engine.close();
  }

  fs::remove(dir_ / "phase3" / "explanations.json");
  write_signals("git", json::array({signal("git", "files_touched", 4.0, "g1"),
                                    {{"metric", "m"}, {"deviation", {{"measure", 9.0}}}}}));
  Sondrel engine(dir_);
  try {
    engine.run();
    ADD_FAILURE() << "no error";
  } catch (const core::KeyError& e) {
    EXPECT_EQ(e.key(), "engine_id");
  }
  EXPECT_EQ(summary_text(), "earlier");
  engine.close();
}

// A run that fails on its inputs makes no knowledge base where there was
// none: the engine makes it only once the run has read and checked them (the
// event files too, which a run without a knowledge base always reads, as it
// can only discover). A run that gets past them makes it, as construction
// did, and so does a first look at the store.
TEST_F(RunTest, ARunThatFailsOnItsInputsMakesNoKnowledgeBase) {
  const struct {
    const char* label;
    const char* file;
    std::string text;
  } cases[] = {
      {"a signal file that is not JSON", "phase2/ci_signals.json", "[{\"engine_id\": "},
      {"a signal file that holds a number", "phase2/ci_signals.json", "42"},
      {"a signal file that holds an empty map", "phase2/ci_signals.json", "{}"},
      {"a signal that is not a map", "phase2/ci_signals.json", "[\"ci\"]"},
      {"explanations that are not a list", "phase3/explanations.json", "{\"signal_ref\": \"g1\"}"},
      {"explanations that are an empty map", "phase3/explanations.json", "{}"},
      {"an explanation that is not a map", "phase3/explanations.json", "[{\"signal_ref\": \"g1\"}, 5]"},
      {"an event file that is not UTF-8", "events/bad.json", "{\"event_id\": \"e\xc3\x28\"}"},
      {"an event file that is not JSON", "events/bad.json", "{\"event_id\": "},
      {"an event that is not a map", "events/bad.json", "[1]"},
  };
  for (const bool llm : {false, true}) {
    ScopedEnv on("PHASE4B_ENABLED", llm ? "true" : nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (llm ? ", descriptions on" : ""));
      fs::remove_all(dir_);
      write_batch();
      write(c.file, c.text);
      Sondrel engine(dir_);
      EXPECT_THROW(engine.run(), core::Error);
      engine.close();
      EXPECT_TRUE(fs::is_directory(dir_ / "phase4"));
      EXPECT_TRUE(fs::is_empty(dir_ / "phase4")) << "no knowledge base, no summary";
    }
  }

  fs::remove_all(dir_);
  write_batch();
  {
    Sondrel engine(dir_);
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_EQ(engine.run()["status"], "complete");
    engine.close();
  }
  EXPECT_TRUE(fs::exists(db_path()));
  fs::remove_all(dir_);
  write_signals("git", json::array());
  {
    Sondrel engine(dir_);
    EXPECT_EQ(engine.run()["status"], "no_signals");
    engine.close();
  }
  EXPECT_TRUE(fs::exists(db_path()));
  fs::remove_all(dir_);
  {
    Sondrel engine(dir_);
    EXPECT_TRUE(engine.kb().list_patterns().empty());
    EXPECT_TRUE(fs::exists(db_path()));
    engine.close();
  }
  // What no open may take (here a folder) is refused at construction.
  fs::remove(db_path());
  fs::create_directories(db_path());
  EXPECT_THROW(Sondrel{dir_}, core::DatabaseError);
}

// A bad signal is named by its file and its element there, counted in that
// file alone, whichever step of the run meets it: the fingerprint step (for
// every signal) or discovery (for the signals that do not deviate).
TEST_F(RunTest, ErrorsAboutASignalNameItsFileAndElement) {
  json no_family = signal("ci", "m", 9.0, nullptr);
  no_family.erase("engine_id");
  const json text_measure = signal("ci", "m", "9", nullptr);
  json quiet_no_metric = signal("ci", "m", 0.5, "c9");
  quiet_no_metric.erase("metric");
  // Deviating signals that phases 3 and 5 refuse, which would otherwise be
  // counted as a signal without an event and as a degenerate one.
  json numbered = signal("ci", "m", 9.0, 5);
  json flagged_in_words = signal("ci", "m", 9.0, "c2");
  flagged_in_words["deviation"]["degenerate"] = "no";
  const struct {
    const char* name;
    json ci;
    std::string message;
  } cases[] = {
      {"an element that is no map", json::array({signal("ci", "m", 0.5, "c1"), "x"}),
       "ci_signals.json element 2 must be a map, not string"},
      {"a measure that is no number", json::array({text_measure}),
       "ci_signals.json element 1: deviation.measure must be a number or null, not string"},
      {"a reference that is a number", json::array({signal("ci", "m", 0.5, "c1"), numbered}),
       "ci_signals.json element 2: 'event_ref' must be a text or null, not number"},
      {"a degenerate flag in words", json::array({flagged_in_words}),
       "ci_signals.json element 1: deviation.degenerate must be a boolean, not string"},
      {"a deviating signal without its family", json::array({signal("ci", "m", 0.5, "c1"), no_family}),
       "ci_signals.json element 2: missing key 'engine_id'"},
      {"a signal discovery reads", json::array({signal("ci", "m", 0.5, "c1"), quiet_no_metric}),
       "ci_signals.json element 2: missing key 'metric'"},
  };
  // Three git signals before them, so that an index over the whole list
  // would say 4 or 5.
  write_signals("git", json::array({signal("git", "files_touched", 4.0, "g1"), signal("git", "dispersion", 0.3, "g1"),
                                    signal("git", "change_locality", 0.2, "g1")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_signals("ci", c.ci);
    Sondrel engine(dir_);
    try {
      engine.run();
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("signal "), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(summary_path()));
    engine.close();
  }
}

// Every run with signals reads the event files as phase 5 reads them, also
// one that recognises its batch and needs no index, and refuses a file that
// phase 5 would refuse, with the error of an index build, before it writes
// anything; each run reads the folder as it is then, also on an engine that
// holds its indexes.
TEST_F(RunTest, EveryRunRefusesTheEventFilesPhase5Refuses) {
  write_batch();
  const std::string bad = "{\"event_id\": \"e\xc3\x28\"}";
  write("events/bad.json", bad);
  std::string build_error;
  {
    Sondrel engine(dir_);
    try {
      engine._build_commit_index();
    } catch (const core::EncodingError& e) {
      build_error = e.what();
    }
    store_pattern(engine.kb(), batch_fp(), {{"occurrence_count", 3}});
    engine.close();
  }
  ASSERT_NE(build_error, "");

  const std::string db_before = core::read_file(db_path());
  Sondrel engine(dir_);
  // A known batch would be counted on its pattern without the events.
  try {
    engine.run();
    ADD_FAILURE() << "no error";
  } catch (const core::EncodingError& e) {
    EXPECT_EQ(e.what(), build_error);
  }
  EXPECT_EQ(core::read_file(db_path()), db_before);
  EXPECT_FALSE(fs::exists(summary_path()));

  // Mended: counted.
  fs::remove(dir_ / "events" / "bad.json");
  EXPECT_EQ(engine.run()["patterns_incremented"], 1);
  // Held indexes are never read again, but the files are, by every run.
  engine._build_commit_index();
  write("events/bad.json", bad);
  EXPECT_THROW(engine.run(), core::EncodingError);
  engine.close();
}

TEST_F(RunTest, DirectionThresholdComesFromTheParameters) {
  write_signals("git", json::array({signal("git", "files_touched", 1.2, "g1")}));
  {
    Sondrel engine(dir_);
    EXPECT_EQ(engine.run()["deviating_signals"], 0);
    engine.close();
  }
  Sondrel engine(dir_, {{"direction_threshold", 1}});
  json result = engine.run();
  EXPECT_EQ(result["deviating_signals"], 1);
  EXPECT_EQ(result["batch_fingerprint"], compute_fingerprint({{"git", "files_touched", "increased"}}));
  engine.close();
}

}  // namespace
}  // namespace sondrel
