#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/errors.h"
#include "sondrel/sondrel.h"
#include "captured_log.h"
#include "sondrel_test_support.h"

namespace sondrel {
namespace {

using namespace testing_support;

class EngineTest : public WorkDirTest {};

TEST(DefaultParams, TenEntriesInOrderWithTheirKinds) {
  EXPECT_EQ(core::to_store(DEFAULT_PARAMS),
            R"({"min_support": 5, "min_correlation": 0.4, "min_lift": 2.0, "min_effect_size": 0.35, )"
            R"("promotion_threshold": 10, "decay_window": 90, "semantic_multiplier": 3, )"
            R"("direction_threshold": 1.5, "confidence_full_at": 30, "temporal_window_hours": 24})");
}

TEST(SignalFiles, EightRowsWithoutCoverageAndErrorTracking) {
  std::vector<std::string> families;
  for (const auto& [family, file] : SIGNAL_FILES) {
    families.emplace_back(family);
    EXPECT_EQ(file, std::string(family) + "_signals.json");
  }
  EXPECT_EQ(families, (std::vector<std::string>{"git", "ci", "testing", "dependency", "schema", "deployment",
                                                "config", "security"}));
}

TEST_F(EngineTest, ParamsMergeKeepsOrderAndKinds) {
  const std::string defaults = core::to_store(DEFAULT_PARAMS);
  struct Case {
    const char* name;
    json overrides;
    std::string expected;
  };
  const Case cases[] = {
      {"null", nullptr, defaults},
      {"empty map", json::object(), defaults},
      {"min_support 3 keeps its place", {{"min_support", 3}},
       R"({"min_support": 3, "min_correlation": 0.4, "min_lift": 2.0, "min_effect_size": 0.35, )"
       R"("promotion_threshold": 10, "decay_window": 90, "semantic_multiplier": 3, )"
       R"("direction_threshold": 1.5, "confidence_full_at": 30, "temporal_window_hours": 24})"},
      {"new key appended, text kept", {{"extra", "x"}, {"decay_window", "ninety"}},
       R"({"min_support": 5, "min_correlation": 0.4, "min_lift": 2.0, "min_effect_size": 0.35, )"
       R"("promotion_threshold": 10, "decay_window": "ninety", "semantic_multiplier": 3, )"
       R"("direction_threshold": 1.5, "confidence_full_at": 30, "temporal_window_hours": 24, "extra": "x"})"},
      {"integer where a real stood", {{"direction_threshold", 2}},
       R"({"min_support": 5, "min_correlation": 0.4, "min_lift": 2.0, "min_effect_size": 0.35, )"
       R"("promotion_threshold": 10, "decay_window": 90, "semantic_multiplier": 3, )"
       R"("direction_threshold": 2, "confidence_full_at": 30, "temporal_window_hours": 24})"},
  };
  for (const auto& c : cases) {
    Sondrel engine(dir_, c.overrides);
    EXPECT_EQ(core::to_store(engine.params()), c.expected) << c.name;
    engine.close();
  }
  EXPECT_EQ(core::to_store(DEFAULT_PARAMS), defaults);
}

TEST_F(EngineTest, ParamsOfAnotherKindMakeNothing) {
  const fs::path missing = dir_ / "absent";
  for (const json& params : {json::array({1}), json("min_support"), json(3)}) {
    try {
      Sondrel engine(missing, params);
      ADD_FAILURE() << "no error for " << params.dump();
    } catch (const core::TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("params"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(missing)) << params.dump();
  }
}

TEST_F(EngineTest, MissingWorkDirectoryGetsPhase4AndAnEmptyStoreOnly) {
  const fs::path work = dir_ / "new" / "project";
  Sondrel engine(work);
  EXPECT_TRUE(fs::is_directory(work / "phase4"));
  EXPECT_FALSE(fs::exists(work / "phase2"));
  EXPECT_FALSE(fs::exists(work / "phase3"));
  EXPECT_TRUE(engine.kb().list_patterns().empty());
  EXPECT_TRUE(engine.kb().list_knowledge().empty());
  EXPECT_EQ(engine.phase2_path(), work / "phase2");
  EXPECT_EQ(engine.phase3_path(), work / "phase3");
  EXPECT_EQ(engine.output_path(), work / "phase4");
  EXPECT_EQ(engine.kb().db_path(), work / "phase4" / "knowledge.db");
  engine.close();
}

TEST_F(EngineTest, LanguageModelSettingsFromTheEnvironment) {
  struct Case {
    const char* phase4b;  // nullptr: unset
    const char* phase31;
    bool enabled;
    // The warning of a switch that reads as neither on nor off, if any.
    const char* warning = nullptr;
  };
  const char* const kNeither = "\", neither true nor false: the language-model descriptions stay off\n";
  const Case cases[] = {
      {nullptr, nullptr, false}, {"true", nullptr, true},     {"TRUE", nullptr, true},   {"tRuE", nullptr, true},
      {nullptr, "true", true},   {nullptr, "True", true},     {"false", "true", false},  {"", "true", false},
      {" true", nullptr, false, "PHASE4B_ENABLED is \" true"}, {"true ", nullptr, false, "PHASE4B_ENABLED is \"true "},
      {"1", nullptr, false, "PHASE4B_ENABLED is \"1"},          {"yes", "true", false, "PHASE4B_ENABLED is \"yes"},
      {nullptr, "", false},      {"true", "false", true},     {"FALSE", nullptr, false}, {nullptr, "FaLsE", false},
      {nullptr, "on", false, "PHASE31_ENABLED is \"on"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("PHASE4B_ENABLED", c.phase4b);
    ScopedEnv b("PHASE31_ENABLED", c.phase31);
    CapturedLog log(spdlog::level::warn);
    Sondrel engine(dir_);
    const std::string label = std::string("PHASE4B_ENABLED=") + (c.phase4b ? c.phase4b : "(unset)") +
                              " PHASE31_ENABLED=" + (c.phase31 ? c.phase31 : "(unset)");
    EXPECT_EQ(engine._llm_enabled(), c.enabled) << label;
    EXPECT_EQ(log.text(), c.warning ? std::string("warning tavren: ") + c.warning + kNeither : "") << label;
    engine.close();
  }

  {
    Sondrel engine(dir_);
    EXPECT_EQ(engine._llm_model(), "anthropic/claude-sonnet-4.5");
    engine.close();
  }
  {
    ScopedEnv model("PHASE4B_MODEL", "");
    Sondrel engine(dir_);
    EXPECT_EQ(engine._llm_model(), "");
    engine.close();
  }
  {
    ScopedEnv model("PHASE4B_MODEL", "openai/gpt-x");
    ScopedEnv on("PHASE4B_ENABLED", "true");
    Sondrel engine(dir_);
    // Read once: later changes do not reach the engine.
    setenv("PHASE4B_MODEL", "other", 1);
    unsetenv("PHASE4B_ENABLED");
    EXPECT_EQ(engine._llm_model(), "openai/gpt-x");
    EXPECT_TRUE(engine._llm_enabled());
    engine.close();
  }
}

TEST_F(EngineTest, LoggerIsRegisteredWithoutSinks) {
  Sondrel engine(dir_);
  auto logger = spdlog::get("tavren.phase4");
  ASSERT_NE(logger, nullptr);
  EXPECT_TRUE(logger->sinks().empty());
  engine.close();
}

TEST_F(EngineTest, CloseEndsStoreUse) {
  Sondrel engine(dir_);
  engine.close();
  EXPECT_THROW(engine.kb().list_patterns(), core::DatabaseError);
}

}  // namespace
}  // namespace sondrel
