// Runs that take the discovery road: candidates stored, counted, promoted and
// described, and the event files the road reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/errors.h"
#include "core/hash.h"
#include "sondrel/sondrel.h"
#include "sondrel_test_support.h"
#include "tavren/llm_client.h"

namespace sondrel {
namespace {

using namespace testing_support;

// The one candidate of the work directory below.
constexpr const char* kFingerprint = "277fbee0ca5a226a";
constexpr const char* kDescription =
    "When ci events occur, git.files_touched is systematically increased (effect size d=2.00, treated=6, "
    "control=30).";

class DiscoveryRunTest : public WorkDirTest {
 protected:
  // 36 commits; CI runs on the first six, where git.files_touched is higher:
  // one presence candidate and nothing else (the CI signals do not deviate,
  // and every event lies in one time window).
  void SetUp() override { write_presence_work_dir({"ci"}, {"files_touched"}); }
  // The store's id of the candidate.
  static std::string candidate_id() {
    return core::content_hash16({{"fingerprint", kFingerprint},
                                 {"scope", "local"},
                                 {"discovery_method", "statistical"},
                                 {"sources", {"ci", "git"}},
                                 {"metrics", {"ci_presence", "files_touched"}}});
  }
  static std::string discovered_entry(const json& semantic) {
    return core::to_store(json{{"action", "discovered"},
                               {"pattern_id", candidate_id()},
                               {"fingerprint", kFingerprint},
                               {"sources", {"ci", "git"}},
                               {"metrics", {"ci_presence", "files_touched"}},
                               {"correlation", 2.0},
                               {"description_statistical", kDescription},
                               {"description_semantic", semantic}});
  }
};

TEST_F(DiscoveryRunTest, FirstRunStoresTheCandidateAndTheNextCountsIt) {
  Sondrel engine(dir_);
  json first = engine.run();
  EXPECT_EQ(first["patterns_discovered"], 1);
  EXPECT_EQ(first["patterns_incremented"], 0);
  EXPECT_EQ(first["patterns_enriched"], 0);
  EXPECT_EQ(first["details"].size(), 1u);
  EXPECT_EQ(core::to_store(first["details"][0]), discovered_entry(nullptr));
  EXPECT_EQ(core::read_file(summary_path()), core::to_indented(first));

  json pattern = *engine.kb().get_pattern(candidate_id());
  EXPECT_EQ(pattern["occurrence_count"], 6);
  EXPECT_EQ(pattern["description_statistical"], kDescription);
  EXPECT_EQ(pattern["correlation_strength"], 2.0);
  EXPECT_EQ(pattern["confidence_tier"], "statistical");
  EXPECT_EQ(engine.kb().get_pattern_signals(candidate_id()).size(), 12u);

  // The same inputs again: the candidate is known and counted once more.
  json second = engine.run();
  EXPECT_EQ(second["patterns_discovered"], 0);
  EXPECT_EQ(second["patterns_incremented"], 1);
  EXPECT_TRUE(second["details"].empty());
  pattern = *engine.kb().get_pattern(candidate_id());
  EXPECT_EQ(pattern["occurrence_count"], 7);
  EXPECT_EQ(pattern["last_seen"], days_ago(0));
  EXPECT_EQ(engine.kb().list_patterns().size(), 1u);
  engine.close();
}

TEST_F(DiscoveryRunTest, AnExpiredPatternIsRevived) {
  Sondrel engine(dir_);
  engine.run();
  engine.kb().expire_pattern(candidate_id());
  json result = engine.run();
  EXPECT_EQ(result["patterns_discovered"], 1);
  EXPECT_EQ(result["patterns_incremented"], 0);
  EXPECT_EQ(core::to_store(result["details"][0]), discovered_entry(nullptr));
  json pattern = *engine.kb().get_pattern(candidate_id());
  EXPECT_EQ(pattern["expired"], 0);
  EXPECT_EQ(pattern["occurrence_count"], 6);
  EXPECT_EQ(engine.kb().get_pattern_history(candidate_id()).back()["action"], "un-expired");
  engine.close();
}

// Known by fingerprint in any scope, or by families and metrics among the
// local patterns (the most recently seen first), whatever their order.
TEST_F(DiscoveryRunTest, CountedOnAKnownPattern) {
  struct Case {
    const char* name;
    json stored;  // the pattern that should be counted
    json other;   // one that should not, or null
    bool promoted;
  };
  const json same_key = {{"sources", {"git", "ci"}}, {"metrics", {"files_touched", "ci_presence"}}};
  auto with = [](json base, const json& extra) {
    for (const auto& [k, v] : extra.items()) base[k] = v;
    return base;
  };
  const Case cases[] = {
      {"another fingerprint, same families and metrics",
       with(same_key, {{"occurrence_count", 9}, {"last_seen", days_ago(1)}}),
       with(same_key, {{"discovery_method", "older"}, {"occurrence_count", 3}, {"last_seen", days_ago(5)}}), true},
      {"the fingerprint in the community scope", {{"scope", "community"}, {"occurrence_count", 2}}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_path());
    Sondrel engine(dir_);
    const std::string fingerprint = c.stored.contains("scope") ? kFingerprint : "0123456789abcdef";
    const std::string counted = store_pattern(engine.kb(), fingerprint, c.stored);
    const std::string untouched = c.other.is_null() ? "" : store_pattern(engine.kb(), "fedcba9876543210", c.other);

    json result = engine.run();
    EXPECT_EQ(result["patterns_discovered"], 0);
    EXPECT_EQ(result["patterns_incremented"], 1);
    EXPECT_EQ(result["patterns_promoted"], c.promoted ? 1 : 0);
    EXPECT_EQ(result["knowledge_artifacts"], c.promoted ? 1 : 0);
    EXPECT_TRUE(result["details"].empty());  // a promotion here adds no entry
    const json pattern = *engine.kb().get_pattern(counted);
    EXPECT_EQ(pattern["occurrence_count"], c.stored["occurrence_count"].get<int>() + 1);
    EXPECT_EQ(pattern["confidence_tier"], c.promoted ? "confirmed" : "statistical");
    EXPECT_EQ(engine.kb().get_pattern_signals(counted).size(), 12u);
    if (!untouched.empty()) {
      EXPECT_EQ((*engine.kb().get_pattern(untouched))["occurrence_count"], 3);
    }
    EXPECT_FALSE(engine.kb().get_pattern(candidate_id()));
    engine.close();
  }
}

class FixedReply : public tavren::LlmClient {
 public:
  std::string generate(const std::string& prompt) override {
    prompts.push_back(prompt);
    return "Here is the description: Commits with CI runs touch more files.";
  }
  std::string service() const override { return "Fixed"; }
  std::string host() const override { return "fixed.test"; }
  std::vector<std::string> prompts;
};

TEST_F(DiscoveryRunTest, NewPatternsGetALanguageModelDescription) {
  write("phase3/explanations.json",
        core::to_indented(json::array({{{"signal_ref", "g00"}, {"summary", "This commit touched 2 files."}}})));
  ScopedEnv on("PHASE4B_ENABLED", "true");
  FixedReply* client = nullptr;
  LlmClients clients;
  clients.openrouter = [&client](const std::string&) {
    auto made = std::make_unique<FixedReply>();
    client = made.get();
    return made;
  };
  Sondrel engine(dir_, nullptr, std::move(clients));
  json result = engine.run();
  EXPECT_EQ(result["patterns_enriched"], 1);
  EXPECT_EQ(core::to_store(result["details"][0]), discovered_entry("Commits with CI runs touch more files."));
  EXPECT_EQ((*engine.kb().get_pattern(candidate_id()))["description_semantic"],
            "Commits with CI runs touch more files.");
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->prompts.size(), 1u);
  EXPECT_NE(client->prompts[0].find(kDescription), std::string::npos);
  EXPECT_NE(client->prompts[0].find("- This commit touched 2 files."), std::string::npos);
  engine.close();
}

TEST_F(DiscoveryRunTest, EventFilesThatArePassedOverOrEndTheRun) {
  // Passed over: not JSON, a folder, a FIFO and a link to it.
  write("events/broken.json", "{\"event_id\": \"g00\", \"payload\": ");
  write("events/empty.json", "");
  fs::create_directories(dir_ / "events" / "folder.json");
  ASSERT_EQ(mkfifo((dir_ / "events" / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "events" / "fifo.json", dir_ / "events" / "to_fifo.json");
  {
    Sondrel engine(dir_);
    json result = engine.run();
    EXPECT_EQ(result["patterns_discovered"], 1);
    EXPECT_EQ(result["details"][0]["description_statistical"], kDescription);
    engine.close();
  }

  // Ends the run: content that is no map, bytes that are not UTF-8. No
  // summary is written and nothing is stored.
  struct Case {
    const char* content;
    bool encoding;
  };
  const Case cases[] = {{"[{\"event_id\": \"x\"}]", false}, {"42", false}, {"{\"event_id\": \"\xc3\x28\"}", true},
                        {"{\"a\": 1,, \xff}", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    fs::remove(db_path());
    write("phase4/phase4_summary.json", "earlier");
    write("events/zz.json", c.content);
    Sondrel engine(dir_);
    if (c.encoding) {
      EXPECT_THROW(engine.run(), core::EncodingError);
    } else {
      EXPECT_THROW(engine.run(), core::TypeError);
    }
    EXPECT_EQ(core::read_file(summary_path()), "earlier");
    EXPECT_TRUE(engine.kb().list_patterns().empty());
    engine.close();
  }
}

}  // namespace
}  // namespace sondrel
