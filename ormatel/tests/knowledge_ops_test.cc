// Knowledge Artifacts, and the reads of a pattern's signal links and history.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/errors.h"
#include "core/hash.h"
#include "ormatel/sqlite_ormatel.h"
#include "store_test_support.h"

namespace ormatel {
namespace {

using core::json;
using namespace std::chrono_literals;

// Each test opens its own store on db_path() and makes one pattern from candidate() before it
// runs, so that pattern's history already holds its "created" entry and record() can name it as
// derived_from.
class KnowledgeOpsTest : public testing_support::StoreTest {
 protected:
  KnowledgeOpsTest() : store_(db_path()) { pattern_id_ = store_.create_pattern(candidate()); }

  // What phase 4 hands over when it promotes the example pattern.
  json record() const {
    // The record has no knowledge_id, so create_knowledge computes one from derived_from and
    // fingerprint; description_semantic is given as null, which the store keeps.
    return json{{"derived_from", pattern_id_},
                {"fingerprint", "abc123"},
                {"scope", "local"},
                {"pattern_type", "co_occurrence"},
                {"sources", {"git", "ci"}},
                {"metrics", {"files_touched", "run_failed"}},
                {"description_statistical", "CI runs fail after wide commits."},
                {"description_semantic", nullptr},
                {"support_count", 10},
                {"first_seen", "2025-01-01T00:00:00Z"},
                {"last_seen", "2025-01-30T00:00:00Z"},
                {"approval_method", "automatic"}};
  }
  // Counts "promoted" entries for every pattern, so a refused create_knowledge is shown to have
  // left no history behind.
  std::int64_t promoted_entries() const {
    return raw("SELECT COUNT(*) AS n FROM pattern_history WHERE action = 'promoted'")[0]["n"].get<std::int64_t>();
  }

  SQLiteOrmatel store_;
  std::string pattern_id_;
};

TEST_F(KnowledgeOpsTest, PromotionStoresTheArtifactAndOneHistoryEntry) {
  advance(1s);
  const std::string id = store_.create_knowledge(record());
  // For a pattern id P the hashed text is {"derived_from":"P","fingerprint":"abc123"}, with the
  // keys in that order and no spaces, and the id is the first 16 hex digits of its SHA-256.
  EXPECT_EQ(id, core::sha256_hex(R"({"derived_from":")" + pattern_id_ + R"(","fingerprint":"abc123"})").substr(0, 16));

  json artifact = *store_.get_knowledge(id);
  std::vector<std::string> keys;
  for (auto it = artifact.begin(); it != artifact.end(); ++it) keys.push_back(it.key());
  // Keys come back in a fixed column order, not the record's, with knowledge_id first and the
  // store's approval_timestamp and created_at last.
  EXPECT_EQ(keys, (std::vector<std::string>{"knowledge_id", "derived_from", "fingerprint", "scope", "pattern_type",
                                            "sources", "metrics", "description_statistical",
                                            "description_semantic", "support_count", "first_seen", "last_seen",
                                            "approval_method", "approval_timestamp", "created_at"}));
  EXPECT_EQ(artifact["sources"], json::array({"git", "ci"}));
  EXPECT_EQ(artifact["support_count"], 10);
  // With no approval_timestamp in the record, it takes the same current-time text as created_at.
  EXPECT_EQ(artifact["approval_timestamp"], now_text());
  EXPECT_EQ(artifact["created_at"], now_text());
  // The list is stored as text with ", " between items, while get_knowledge hands sources back as
  // an array (573).
  EXPECT_EQ(raw("SELECT metrics FROM knowledge")[0]["metrics"], R"(["files_touched", "run_failed"])");

  auto history = store_.get_pattern_history(pattern_id_);
  // The fixture's "created" entry and this promotion's.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1]["action"], "promoted");
  // The comparison is of exact dumped text, so details must hold knowledge_id before
  // approval_method.
  EXPECT_EQ(history[1]["details"].dump(), R"({"knowledge_id":")" + id + R"(","approval_method":"automatic"})");

  // The pattern itself is left alone.
  EXPECT_EQ((*store_.get_pattern(pattern_id_))["confidence_tier"], "statistical");

  // Promoting the same pair again is refused and changes nothing.
  try {
    // The same pair yields the same computed id, and the insert is refused with a UNIQUE
    // constraint error.
    store_.create_knowledge(record());
    ADD_FAILURE();
  } catch (const core::DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
  }
  // No second row, no second "promoted" entry and an unchanged artifact: the failed insert takes
  // its history entry with it.
  EXPECT_EQ(count("knowledge"), 1);
  EXPECT_EQ(promoted_entries(), 1);
  EXPECT_EQ(*store_.get_knowledge(id), artifact);
}

TEST_F(KnowledgeOpsTest, DanglingOrNullSourcePatternLeavesNoRow) {
  json dangling = record();
  // A derived_from that names no pattern is refused by the database as a constraint error.
  dangling["derived_from"] = "no-such-pattern";
  try {
    store_.create_knowledge(dangling);
    ADD_FAILURE();
  } catch (const core::DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
  }
  // A null source passes the insert but has no pattern to write history for.
  json orphan = record();
  orphan["derived_from"] = nullptr;
  orphan["knowledge_id"] = "orphan";
  // The TypeError comes from the history step, which needs a text pattern_id, after the row was
  // inserted.
  EXPECT_THROW(store_.create_knowledge(orphan), core::TypeError);

  // A later write that commits: had the orphan's row stayed in an open transaction it would be
  // kept now, so a count of 0 shows it was rolled back.
  store_.increment_pattern(pattern_id_, json::array(), "2025-01-31T09:00:00Z");  // a later commit
  EXPECT_EQ(count("knowledge"), 0);
  EXPECT_EQ(promoted_entries(), 0);
}

TEST_F(KnowledgeOpsTest, IdsAndDefaults) {
  json minimal = record();
  // Left out, scope, description_semantic and approval_method come back as "local", null and
  // "automatic"; an empty knowledge_id is treated as absent and a 16-character id is computed.
  for (const char* key : {"scope", "description_semantic", "approval_method"}) minimal.erase(key);
  minimal["knowledge_id"] = "";
  const std::string computed = store_.create_knowledge(minimal);
  EXPECT_EQ(computed.size(), 16u);
  json artifact = *store_.get_knowledge(computed);
  EXPECT_EQ(artifact["scope"], "local");
  EXPECT_TRUE(artifact["description_semantic"].is_null());
  EXPECT_EQ(artifact["approval_method"], "automatic");
  EXPECT_EQ(store_.get_pattern_history(pattern_id_).back()["details"]["approval_method"], "automatic");

  advance(1h);
  json given = record();
  // Any non-empty text is used as the id just as given.
  given["knowledge_id"] = "any form at all";
  given["approval_method"] = "manual";
  given["approval_timestamp"] = "2025-01-15T00:00:00Z";
  EXPECT_EQ(store_.create_knowledge(given), "any form at all");
  artifact = *store_.get_knowledge("any form at all");
  EXPECT_EQ(artifact["approval_timestamp"], "2025-01-15T00:00:00Z");
  // A given approval_timestamp is kept, while created_at still takes the store's current time.
  EXPECT_EQ(artifact["created_at"], now_text());
  EXPECT_EQ(store_.get_pattern_history(pattern_id_).back()["details"],
            (json{{"knowledge_id", "any form at all"}, {"approval_method", "manual"}}));
}

TEST_F(KnowledgeOpsTest, BadRecordsAreRefusedBeforeAnyWrite) {
  // Each of these keys is required: dropping one throws a KeyError naming it, and 676–677 show
  // nothing was written.
  for (const char* key : {"derived_from", "fingerprint", "pattern_type", "sources", "metrics",
                          "description_statistical", "support_count", "first_seen", "last_seen"}) {
    json r = record();
    r.erase(key);
    r["knowledge_id"] = std::string("k-") + key;
    try {
      store_.create_knowledge(r);
      ADD_FAILURE() << key;
    } catch (const core::KeyError& e) {
      EXPECT_EQ(e.key(), key);
    }
  }
  struct Case {
    const char* key;
    json value;
  };
  // Wrong JSON kinds are refused as TypeError, including a string that looks like a number for
  // support_count.
  const std::vector<Case> wrong_kinds = {{"support_count", "10"},
                                         {"knowledge_id", 7},
                                         {"fingerprint", json::array()},
                                         {"description_semantic", 1.5},
                                         {"approval_timestamp", true}};
  for (const auto& c : wrong_kinds) {
    json r = record();
    r[c.key] = c.value;
    EXPECT_THROW(store_.create_knowledge(r), core::TypeError) << c.key;
  }
  // A record that is not a map is refused before any key is read.
  EXPECT_THROW(store_.create_knowledge("knowledge"), core::TypeError);
  json null_text = record();
  null_text["description_statistical"] = nullptr;
  // A null description_statistical gets past the kind checks and is refused by the database as a
  // DatabaseError.
  EXPECT_THROW(store_.create_knowledge(null_text), core::DatabaseError);
  EXPECT_EQ(count("knowledge"), 0);
  EXPECT_EQ(promoted_entries(), 0);
}

TEST_F(KnowledgeOpsTest, LookupsByFingerprintAndScope) {
  json community = record();
  community["scope"] = "community";
  community["knowledge_id"] = "c1";
  community["fingerprint"] = "shared";
  community["last_seen"] = "2025-01-31T08:05:09Z";
  store_.create_knowledge(community);
  json local = record();
  local["knowledge_id"] = "l1";
  local["last_seen"] = "2025-01-31T08:05:09.250000Z";
  store_.create_knowledge(local);
  json older = record();
  older["knowledge_id"] = "l2";
  older["last_seen"] = "2024-06-01T00:00:00Z";
  store_.create_knowledge(older);

  // The scope defaults to "local" both on the store and through OrmatelBase, so a community-only
  // fingerprint is not found; an empty scope matches no row rather than every scope.
  EXPECT_FALSE(store_.get_knowledge_by_fingerprint("shared").has_value());  // "local" by default
  OrmatelBase& base = store_;
  EXPECT_FALSE(base.get_knowledge_by_fingerprint("shared").has_value());
  EXPECT_EQ((*store_.get_knowledge_by_fingerprint("shared", "community"))["knowledge_id"], "c1");
  EXPECT_FALSE(store_.get_knowledge_by_fingerprint("shared", "").has_value());
  auto either = store_.get_knowledge_by_fingerprint("abc123");
  ASSERT_TRUE(either.has_value());
  // Two local artifacts share abc123, and which one is returned is not fixed.
  EXPECT_TRUE((*either)["knowledge_id"] == "l1" || (*either)["knowledge_id"] == "l2");
  EXPECT_FALSE(store_.get_knowledge("missing").has_value());

  auto ids = [](const Records& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["knowledge_id"].get<std::string>());
    return out;
  };
  // Newest last_seen text first; a whole second sorts after its fractions.
  EXPECT_EQ(ids(store_.list_knowledge()), (std::vector<std::string>{"c1", "l1", "l2"}));
  EXPECT_EQ(ids(store_.list_knowledge("")), (std::vector<std::string>{"c1", "l1", "l2"}));
  EXPECT_EQ(ids(store_.list_knowledge("local")), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ(ids(store_.list_knowledge("community")), std::vector<std::string>{"c1"});
  EXPECT_TRUE(store_.list_knowledge("elsewhere").empty());
}

TEST_F(KnowledgeOpsTest, SignalLinksAndHistoryInTimeOrder) {
  // The store keeps three links in all, the others from candidate(), and e0's, observed in 2024,
  // is expected first.
  store_.increment_pattern(pattern_id_, json::array({"e0"}), "2024-01-01T00:00:00Z");
  advance(1s);
  store_.create_knowledge(record());
  advance(1s);
  store_.expire_pattern(pattern_id_);

  auto links = store_.get_pattern_signals(pattern_id_);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0], (json{{"pattern_id", pattern_id_}, {"signal_ref", "e0"}, {"observed_at", "2024-01-01T00:00:00Z"}}));

  auto history = store_.get_pattern_history(pattern_id_);
  std::vector<std::string> actions;
  for (const auto& entry : history) actions.push_back(entry["action"].get<std::string>());
  EXPECT_EQ(actions, (std::vector<std::string>{"created", "incremented", "promoted", "expired"}));
  // The fixture's "created" entry is the first row of pattern_history, so ids start at 1.
  EXPECT_EQ(history[0]["id"], 1);
  EXPECT_EQ(history[3]["timestamp"], now_text());
  std::vector<std::string> keys;
  for (auto it = history[0].begin(); it != history[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "pattern_id", "action", "details", "timestamp"}));

  // A Knowledge Artifact outlives the expiry of its pattern.
  EXPECT_EQ(store_.list_knowledge().size(), 1u);
  // An unknown pattern id gives empty lists, not an error.
  EXPECT_TRUE(store_.get_pattern_signals("nobody").empty());
  EXPECT_TRUE(store_.get_pattern_history("nobody").empty());
}

}  // namespace
}  // namespace ormatel
