/*
 * Tests the pattern life-cycle rules: when _check_promotion lets a pattern become confirmed, what
 * _promote_pattern writes to the knowledge base, and which patterns _run_decay removes. pattern()
 * builds a store-shaped pattern in memory for the rule alone, while store_pattern writes one into
 * engine.kb() for tests that need the store. Each engine is closed before its test ends. The decay
 * test then sets the clock and opens a second engine over the same directory.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/hash.h"
#include "sondrel/sondrel.h"
#include "sondrel_test_support.h"

namespace sondrel {
namespace {

using namespace testing_support;

class LifecycleTest : public WorkDirTest {
 protected:
  // A Pattern Object as the store gives it, for the rule alone.
  static json pattern(const char* tier, json count, const std::string& fingerprint = "fp0") {
    return {{"pattern_id", "p-" + fingerprint},
            {"fingerprint", fingerprint},
            {"scope", "local"},
            {"pattern_type", "co_deviation"},
            {"sources", {"git", "ci"}},
            {"metrics", {"run_duration", "files_touched"}},
            {"description_statistical", "d"},
            {"description_semantic", nullptr},
            {"occurrence_count", std::move(count)},
            {"first_seen", "2025-01-01T00:00:00Z"},
            {"last_seen", "2025-03-01T12:00:00Z"},
            {"confidence_tier", tier}};
  }
};

// With default settings, statistical promotes at 10 or more, speculative at 30, and confirmed
// never. An unrecognized tier such as "emerging" behaves like statistical. A null count never
// promotes. With promotion_threshold 5, speculative needs 15, three times the threshold.
// semantic_multiplier 1.5 with threshold 10 lets speculative pass at 15, so it replaces the factor
// of three. With 9.5, a count of 9 fails and 10 passes, so the count is compared with >=.
TEST_F(LifecycleTest, PromotionThresholds) {
  struct Case {
    json params;
    const char* tier;
    json count;
    bool expected;
  };
  const Case cases[] = {
      {nullptr, "statistical", 9, false},
      {nullptr, "statistical", 10, true},
      {nullptr, "statistical", 11, true},
      {nullptr, "speculative", 29, false},
      {nullptr, "speculative", 30, true},
      {nullptr, "confirmed", 1000, false},
      {nullptr, "emerging", 10, true},
      {nullptr, "statistical", nullptr, false},
      {{{"promotion_threshold", 5}}, "statistical", 5, true},
      {{{"promotion_threshold", 5}}, "speculative", 14, false},
      {{{"promotion_threshold", 5}}, "speculative", 15, true},
      {{{"promotion_threshold", 9.5}}, "statistical", 9, false},
      {{{"promotion_threshold", 9.5}}, "statistical", 10, true},
      {{{"promotion_threshold", 10}, {"semantic_multiplier", 1.5}}, "speculative", 15, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own engine with those params, where null means the defaults, and closes
    // it before the next case.
    Sondrel engine(dir_, c.params);
    EXPECT_EQ(engine._check_promotion(pattern(c.tier, c.count)), c.expected)
        << c.params.dump() << " " << c.tier << " " << c.count.dump();
    engine.close();
  }
}

// A non-map raises TypeError, and a missing count or tier raises KeyError.
TEST_F(LifecycleTest, PromotionRuleErrors) {
  Sondrel engine(dir_);
  EXPECT_THROW(engine._check_promotion(json::array()), core::TypeError);
  json no_count = pattern("statistical", 10);
  no_count.erase("occurrence_count");
  EXPECT_THROW(engine._check_promotion(no_count), core::KeyError);
  json no_tier = pattern("statistical", 10);
  no_tier.erase("confidence_tier");
  EXPECT_THROW(engine._check_promotion(no_tier), core::KeyError);
  // A confirmed pattern is answered before anything else is read.
  EXPECT_FALSE(engine._check_promotion({{"confidence_tier", "confirmed"}}));
  engine.close();
}

// The existing artifact has the same sources and metrics as the fpB pattern but stored in the
// other order and with another fingerprint, and fpB is still blocked, so the comparison ignores
// order and fingerprint. Changing one metric lets it through. So does repeating a source, so
// duplicates are not folded away.
TEST_F(LifecycleTest, ExistingKnowledgeBlocksPromotion) {
  Sondrel engine(dir_);
  auto& kb = engine.kb();
  // An artifact from another pattern, with the same families and metrics in
  // another stored order and another fingerprint.
  const std::string other = store_pattern(kb, "fpA", {{"sources", {"ci", "git"}},
                                                      {"metrics", {"files_touched", "run_duration"}},
                                                      {"occurrence_count", 10}});
  // First confirms that the stored pattern itself qualifies, since it is statistical with a count
  // of 10, so promoting it is a real promotion.
  ASSERT_TRUE(engine._check_promotion(*kb.get_pattern(other)));
  engine._promote_pattern(*kb.get_pattern(other));

  EXPECT_FALSE(engine._check_promotion(pattern("statistical", 10, "fpB")));
  json one_metric_off = pattern("statistical", 10, "fpB");
  one_metric_off["metrics"] = {"run_duration", "dispersion"};
  EXPECT_TRUE(engine._check_promotion(one_metric_off));
  json repeated = pattern("statistical", 10, "fpB");
  repeated["sources"] = {"git", "ci", "ci"};
  EXPECT_TRUE(engine._check_promotion(repeated));

  // The same fingerprint blocks within the scope only.
  json same_fp = one_metric_off;
  same_fp["fingerprint"] = "fpA";
  EXPECT_FALSE(engine._check_promotion(same_fp));
  same_fp["scope"] = "community";
  same_fp["sources"] = {"git", "ci"};
  same_fp["metrics"] = {"run_duration", "files_touched"};
  EXPECT_TRUE(engine._check_promotion(same_fp));
  engine.close();
}

// The artifact id is content_hash16 of derived_from and fingerprint, so the same pattern always
// yields the same id. A null statistical description becomes "". support_count is copied from
// occurrence_count. Afterwards the pattern is confirmed, so a second check refuses it.
TEST_F(LifecycleTest, PromotionBuildsTheArtifactAndConfirmsThePattern) {
  Sondrel engine(dir_);
  auto& kb = engine.kb();
  const std::string id = store_pattern(kb, "fp1", {{"sources", {"git", "ci"}},
                                                  {"metrics", {"files_touched", "run_duration"}},
                                                  {"occurrence_count", 12},
                                                  {"first_seen", "2025-01-02T00:00:00Z"},
                                                  {"last_seen", "2025-02-02T00:00:00Z"},
                                                  {"description_statistical", nullptr}});
  const json stored = *kb.get_pattern(id);
  const std::string kid = engine._promote_pattern(stored);

  EXPECT_EQ(kid, core::content_hash16({{"derived_from", id}, {"fingerprint", "fp1"}}));
  json artifact = *kb.get_knowledge(kid);
  EXPECT_EQ(artifact["derived_from"], id);
  EXPECT_EQ(artifact["scope"], "local");
  EXPECT_EQ(artifact["pattern_type"], "co_deviation");
  EXPECT_EQ(artifact["sources"], json({"git", "ci"}));
  EXPECT_EQ(artifact["metrics"], json({"files_touched", "run_duration"}));
  EXPECT_EQ(artifact["description_statistical"], "");
  EXPECT_TRUE(artifact["description_semantic"].is_null());
  EXPECT_EQ(artifact["support_count"], 12);
  EXPECT_EQ(artifact["first_seen"], "2025-01-02T00:00:00Z");
  EXPECT_EQ(artifact["last_seen"], "2025-02-02T00:00:00Z");
  EXPECT_EQ(artifact["approval_method"], "automatic");

  json after = *kb.get_pattern(id);
  EXPECT_EQ(after["confidence_tier"], "confirmed");
  EXPECT_EQ(after["confidence_status"], "sufficient");
  EXPECT_FALSE(engine._check_promotion(after));
  engine.close();
}

// Each missing key raises KeyError naming that key. The final check finds no knowledge stored, so
// the keys are checked before anything is written.
TEST_F(LifecycleTest, PromotionNeedsThePatternsKeys) {
  Sondrel engine(dir_);
  for (const char* key : {"pattern_id", "fingerprint", "pattern_type", "sources", "metrics", "occurrence_count",
                          "first_seen", "last_seen"}) {
    json p = pattern("statistical", 10);
    p.erase(key);
    try {
      engine._promote_pattern(p);
      ADD_FAILURE() << key << ": no error";
    } catch (const core::KeyError& e) {
      EXPECT_EQ(e.key(), key);
    }
  }
  EXPECT_TRUE(engine.kb().list_knowledge().empty());
  engine.close();
}

// With the default window, patterns last seen 91 and 120 days ago expire, while 89 and 0 days
// stay, and the confirmed pattern stays even at 200 days. Removed ids come oldest first. A second
// call finds nothing left to remove.
TEST_F(LifecycleTest, DecayExpiresStalePatternsButNotConfirmedOnes) {
  Sondrel engine(dir_);
  auto& kb = engine.kb();
  EXPECT_TRUE(engine._run_decay().empty());

  const std::string old91 = store_pattern(kb, "fp91", {{"last_seen", days_ago(91)}});
  const std::string old120 = store_pattern(kb, "fp120", {{"last_seen", days_ago(120)}});
  const std::string confirmed = store_pattern(kb, "fpc", {{"last_seen", days_ago(200)},
                                                         {"confidence_tier", "confirmed"}});
  const std::string recent = store_pattern(kb, "fp89", {{"last_seen", days_ago(89)}});
  const std::string now = store_pattern(kb, "fpnow", {{"last_seen", days_ago(0)}});

  EXPECT_EQ(engine._run_decay(), (std::vector<std::string>{old120, old91}));
  EXPECT_FALSE(kb.get_pattern_by_fingerprint("fp91"));
  EXPECT_TRUE(kb.get_pattern_by_fingerprint("fpc"));
  EXPECT_TRUE(kb.get_pattern_by_fingerprint("fp89"));
  EXPECT_TRUE(engine._run_decay().empty());
  engine.close();

  // A window of 0 days takes every pattern seen before this moment.
  core::set_clock([] { return fixed_time() + std::chrono::seconds(1); });
  Sondrel zero(dir_, {{"decay_window", 0}});
  EXPECT_EQ(zero._run_decay(), (std::vector<std::string>{recent, now}));
  EXPECT_TRUE(zero.kb().get_pattern_by_fingerprint("fpc"));
  zero.close();
}

}  // namespace
}  // namespace sondrel
