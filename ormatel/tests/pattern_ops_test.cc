// The Pattern Object operations: ids, links, history, updates, increments,
// expiry and revival, the lookups, lists and the decay query.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/errors.h"
#include "ormatel/sqlite_ormatel.h"
#include "store_test_support.h"

namespace ormatel {
namespace {

using core::json;
using namespace std::chrono_literals;

class PatternOpsTest : public testing_support::StoreTest {
 protected:
  // Each test gets a store on the fixture's database file. candidate(), the clock helpers and the
  // raw SQL helpers used below come from StoreTest.
  PatternOpsTest() : store_(db_path()) {}

  // This dereferences the optional, so it is only for ids known to have a row.
  json pattern(const std::string& id) { return *store_.get_pattern(id); }
  std::vector<std::string> actions(const std::string& id) {
    std::vector<std::string> out;
    // Actions come in the order get_pattern_history returns them, which the tests below expect to
    // be the order they were written.
    for (const auto& entry : store_.get_pattern_history(id)) out.push_back(entry["action"].get<std::string>());
    return out;
  }
  // This builds a minimal live pattern with the given fingerprint, scope and last_seen.
  // signal_refs is dropped so it links nothing. extra overwrites any key; for example,
  // {"occurrence_count", nullptr} stores a null count.
  std::string make(const std::string& fingerprint, const std::string& scope, const std::string& last_seen,
                   json extra = json::object()) {
    json p = candidate();
    p["fingerprint"] = fingerprint;
    p["scope"] = scope;
    p["last_seen"] = last_seen;
    p.erase("signal_refs");
    p.update(extra);
    return store_.create_pattern(p);
  }
  static std::vector<std::string> ids(const Records& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["pattern_id"].get<std::string>());
    return out;
  }

  SQLiteOrmatel store_;
};

TEST_F(PatternOpsTest, CreateStoresTheCandidateOnce) {
  const std::string now = now_text();
  // This is the id computed from the candidate's keys.
  EXPECT_EQ(store_.create_pattern(candidate()), "6cee53b66f2d091f");

  // sources and metrics are kept as JSON text with ", " between items.
  auto raw_row = raw("SELECT sources, metrics FROM patterns")[0];
  EXPECT_EQ(raw_row["sources"], R"(["git", "ci"])");
  EXPECT_EQ(raw_row["metrics"], R"(["files_touched", "run_failed"])");

  json row = pattern("6cee53b66f2d091f");
  const std::vector<std::string> keys = {
      "pattern_id",  "fingerprint",       "scope",      "discovery_method", "pattern_type",
      "sources",     "metrics",           "description_statistical",        "description_semantic",
      "correlation_strength",             "occurrence_count",               "repo_count",
      "first_seen",  "last_seen",         "confidence_tier",                "confidence_status",
      "expired",     "created_at",        "updated_at"};
  std::vector<std::string> got;
  for (auto it = row.begin(); it != row.end(); ++it) got.push_back(it.key());
  // A read returns the columns in exactly this order.
  EXPECT_EQ(got, keys);
  EXPECT_EQ(row["scope"], "local");
  EXPECT_EQ(row["occurrence_count"], 1);
  EXPECT_EQ(row["repo_count"], 0);
  EXPECT_EQ(row["confidence_tier"], "statistical");
  EXPECT_EQ(row["confidence_status"], "emerging");
  EXPECT_EQ(row["expired"], 0);
  EXPECT_TRUE(row["correlation_strength"].is_null());
  // A new row takes all four times from the store's clock.
  for (const char* key : {"first_seen", "last_seen", "created_at", "updated_at"}) EXPECT_EQ(row[key], now) << key;

  auto links = store_.get_pattern_signals("6cee53b66f2d091f");
  ASSERT_EQ(links.size(), 2u);
  // Each reference becomes a link observed now, in the order given.
  EXPECT_EQ(links[0], (json{{"pattern_id", "6cee53b66f2d091f"}, {"signal_ref", "e1"}, {"observed_at", now}}));
  EXPECT_EQ(links[1]["signal_ref"], "e2");

  auto history = store_.get_pattern_history("6cee53b66f2d091f");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["action"], "created");
  // Only the fingerprint and the discovery method go into the creation record.
  EXPECT_EQ(history[0]["details"].dump(), R"({"fingerprint":"abc123","discovery_method":"statistical"})");

  // The same candidate again, later: same id, nothing written.
  advance(1h);
  json again = candidate();
  again["occurrence_count"] = 7;
  again["signal_refs"] = json::array({"e9"});
  // A live row with the same id makes create return that id and write nothing. Neither the new
  // count nor the new reference e9 is taken.
  EXPECT_EQ(store_.create_pattern(again), "6cee53b66f2d091f");
  EXPECT_EQ(pattern("6cee53b66f2d091f"), row);
  EXPECT_EQ(count("pattern_signals"), 2);
  EXPECT_EQ(count("pattern_history"), 1);
}

TEST_F(PatternOpsTest, IdComesFromTheNamedKeysUnlessOneIsGiven) {
  const std::string computed = "6cee53b66f2d091f";
  struct Case {
    const char* name;
    json change;
    std::string id;
  };
  // The first four cases keep the computed id: an explicit default scope, an empty or null
  // pattern_id, and keys outside those the id is made from. A non-empty pattern_id is taken as it
  // is.
  const std::vector<Case> cases = {
      {"scope local", {{"scope", "local"}}, computed},
      {"empty id", {{"pattern_id", ""}}, computed},
      {"null id", {{"pattern_id", nullptr}}, computed},
      {"ignored keys", {{"lift", 3.5}, {"pattern_type", "other"}, {"description_statistical", "x"}}, computed},
      {"given id", {{"pattern_id", "mine"}}, "mine"},
  };
  for (const auto& c : cases) {
    json p = candidate();
    p.update(c.change);
    EXPECT_EQ(store_.create_pattern(p), c.id) << c.name;
  }
  // Five creations give two rows, the computed one and "mine". The other three found their live
  // row.
  EXPECT_EQ(count("patterns"), 2);

  json other_scope = candidate();
  other_scope["scope"] = "community";
  // The scope is among the keys the id is made from.
  EXPECT_NE(store_.create_pattern(other_scope), computed);

  // An id that names a live row needs nothing else.
  EXPECT_EQ(store_.create_pattern(json{{"pattern_id", "mine"}}), "mine");
}

TEST_F(PatternOpsTest, BadCandidatesAreRefusedBeforeAnyWrite) {
  // Each required key, when missing, gives a KeyError naming that key.
  for (const char* key : {"fingerprint", "discovery_method", "sources", "metrics", "pattern_type"}) {
    json p = candidate();
    p.erase(key);
    try {
      store_.create_pattern(p);
      ADD_FAILURE() << key;
    } catch (const core::KeyError& e) {
      EXPECT_EQ(e.key(), key);
    }
    p["pattern_id"] = "given";  // with an id the key is still needed for a new row
    EXPECT_THROW(store_.create_pattern(p), core::KeyError) << key;
  }
  struct Case {
    const char* key;
    json value;
  };
  // A key present with the wrong JSON kind is a TypeError. This includes signal_refs that is not a
  // list whose items are strings.
  const std::vector<Case> wrong_kinds = {
      {"fingerprint", 5},           {"pattern_id", 12},         {"scope", json::array()},
      {"pattern_type", true},       {"occurrence_count", "1"},  {"correlation_strength", false},
      {"signal_refs", "e1"},        {"signal_refs", nullptr},   {"signal_refs", json::array({"e1", 2})},
      {"first_seen", json::object()},
  };
  for (const auto& c : wrong_kinds) {
    json p = candidate();
    p[c.key] = c.value;
    EXPECT_THROW(store_.create_pattern(p), core::TypeError) << c.key;
  }
  EXPECT_THROW(store_.create_pattern(json::array()), core::TypeError);

  // Null in a NOT NULL column is the database's refusal.
  json p = candidate();
  // A null confidence_tier passes the kind checks and reaches SQLite, whose NOT NULL constraint
  // refuses it.
  p["confidence_tier"] = nullptr;
  try {
    store_.create_pattern(p);
    ADD_FAILURE();
  } catch (const core::DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_NE(std::string(e.what()).find("NOT NULL constraint failed: patterns.confidence_tier"), std::string::npos)
        << e.what();
  }
  // None of the refusals above left anything, including the one SQLite made mid-write.
  for (const char* table : {"patterns", "pattern_signals", "pattern_history"}) EXPECT_EQ(count(table), 0) << table;
}

// Null sources would be kept as the JSON text null, which every read
// refuses: the write refuses them first. A null reference links nothing.
TEST_F(PatternOpsTest, NullSourcesAreRefusedNullRefsLinkNothing) {
  json p = candidate();
  p["sources"] = nullptr;
  try {
    store_.create_pattern(p);
    ADD_FAILURE() << "stored";
  } catch (const core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "create_pattern: 'sources' must be a list, not null");
  }
  EXPECT_EQ(count("patterns"), 0);
  p = candidate();
  p["signal_refs"] = json::array({nullptr, "e1", nullptr});
  // Nulls among the references are skipped, leaving one link, for e1.
  EXPECT_EQ(store_.get_pattern_signals(store_.create_pattern(p)).size(), 1u);
}

TEST_F(PatternOpsTest, UpdateWritesOnlyTheWhitelist) {
  const std::string id = store_.create_pattern(candidate());
  const json before = pattern(id);
  advance(1s);

  // None of these keys is on the whitelist. With nothing left to write, the row stays as it was,
  // updated_at included, and no history entry is added.
  store_.update_pattern(id, {{"occurrence_count", 99}, {"expired", 1}, {"scope", "x"}, {"pattern_id", "y"}});
  EXPECT_EQ(pattern(id), before);
  EXPECT_EQ(actions(id), std::vector<std::string>{"created"});

  store_.update_pattern(id, {{"description_semantic", "Builds break after wide commits."}});
  json after = pattern(id);
  EXPECT_EQ(after["description_semantic"], "Builds break after wide commits.");
  // An update that changes something also sets updated_at, and its history details carry that
  // time.
  EXPECT_EQ(after["updated_at"], now_text());
  after["description_semantic"] = before["description_semantic"];
  after["updated_at"] = before["updated_at"];
  EXPECT_EQ(after, before);
  auto history = store_.get_pattern_history(id);
  EXPECT_EQ(history.back()["details"],
            (json{{"description_semantic", "Builds break after wide commits."}, {"updated_at", now_text()}}));

  // The caller's order, outside keys dropped; a whole number becomes REAL.
  store_.update_pattern(id, {{"confidence_status", "sufficient"},
                             {"occurrence_count", 50},
                             {"correlation_strength", 1},
                             {"confidence_tier", "confirmed"}});
  after = pattern(id);
  EXPECT_EQ(after["confidence_tier"], "confirmed");
  EXPECT_EQ(after["confidence_status"], "sufficient");
  // occurrence_count is outside the whitelist and stays at 1.
  EXPECT_EQ(after["occurrence_count"], 1);
  EXPECT_TRUE(after["correlation_strength"].is_number_float());
  // The details keep the caller's key order, with updated_at added last.
  EXPECT_EQ(store_.get_pattern_history(id).back()["details"].dump(),
            R"({"confidence_status":"sufficient","correlation_strength":1,"confidence_tier":"confirmed",)"
            R"("updated_at":")" + now_text() + R"("})");

  // These three calls fail: a wrong kind, a non-object, and a NOT NULL refusal. None adds a
  // history entry, so the history is still the creation plus two updates.
  EXPECT_THROW(store_.update_pattern(id, {{"correlation_strength", "high"}}), core::TypeError);
  EXPECT_THROW(store_.update_pattern(id, json::array()), core::TypeError);
  EXPECT_THROW(store_.update_pattern(id, {{"confidence_tier", nullptr}}), core::DatabaseError);
  EXPECT_EQ(actions(id).size(), 3u);

  // An unknown id changes no row but is still recorded.
  store_.update_pattern("nobody", {{"confidence_tier", "confirmed"}});
  // With no row to change, the history entry for "nobody" is still written.
  EXPECT_EQ(actions("nobody"), std::vector<std::string>{"updated"});
}

TEST_F(PatternOpsTest, IncrementCountsMovesLastSeenAndLinksOnce) {
  const std::string id = store_.create_pattern(candidate());
  const std::string created = now_text();
  advance(1h);
  // One increment adds one occurrence whatever the number of references, so 1 becomes 2.
  store_.increment_pattern(id, json::array({"e1", "e3", "e3"}), "2024-12-01T00:00:00Z");
  json row = pattern(id);
  EXPECT_EQ(row["occurrence_count"], 2);
  EXPECT_EQ(row["last_seen"], "2024-12-01T00:00:00Z");  // moved back without comparison
  EXPECT_EQ(row["updated_at"], now_text());
  EXPECT_EQ(row["first_seen"], created);

  // e1 keeps the link it got at creation, e2 stays, and e3 is linked once although passed twice,
  // giving three links.
  auto links = store_.get_pattern_signals(id);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0]["signal_ref"], "e3");  // earliest observed_at first
  EXPECT_EQ(links[0]["observed_at"], "2024-12-01T00:00:00Z");
  EXPECT_EQ(links[1]["observed_at"], created);  // e1 keeps its first time
  // The history keeps the references as passed, the duplicate included.
  EXPECT_EQ(store_.get_pattern_history(id).back()["details"],
            (json{{"signal_refs", {"e1", "e3", "e3"}}, {"observed_at", "2024-12-01T00:00:00Z"}}));

  // An expired pattern is counted but stays expired.
  store_.expire_pattern(id);
  store_.increment_pattern(id, json::array(), "2025-01-31T09:00:00Z");
  // The expired row is still counted: 2 becomes 3.
  EXPECT_EQ(pattern(id)["occurrence_count"], 3);
  EXPECT_EQ(pattern(id)["expired"], 1);

  // A reference list that is a string or null is refused before the count moves, so it stays at 3.
  EXPECT_THROW(store_.increment_pattern(id, "e1", "t"), core::TypeError);
  EXPECT_THROW(store_.increment_pattern(id, nullptr, "t"), core::TypeError);
  EXPECT_EQ(pattern(id)["occurrence_count"], 3);
}

TEST_F(PatternOpsTest, IncrementOfAnUnknownIdWithRefsFailsAndLeavesNothing) {
  try {
    // With a reference, the link insert for a pattern that does not exist fails on a constraint.
    store_.increment_pattern("nobody", json::array({"e1"}), "t");
    ADD_FAILURE();
  } catch (const core::DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
  }
  store_.create_pattern(candidate());  // a later commit must not carry anything of it
  // The failed increment's writes were rolled back rather than left open to be committed by the
  // create above.
  EXPECT_TRUE(store_.get_pattern_history("nobody").empty());

  // With no references there is no link to fail, so the unknown id is recorded as incremented.
  store_.increment_pattern("ghost", json::array(), "t");
  EXPECT_EQ(actions("ghost"), std::vector<std::string>{"incremented"});
}

TEST_F(PatternOpsTest, FailurePartWayLeavesNothingEvenAfterALaterCommit) {
  const std::string id = store_.create_pattern(candidate());
  // The history write is the last statement of every changing operation; make it fail.
  raw_exec(
      "CREATE TRIGGER refuse_history BEFORE INSERT ON pattern_history WHEN NEW.pattern_id = '" + id +
      "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The row is taken after the trigger is in place and before any of the failing calls.
  const json before = pattern(id);

  EXPECT_THROW(store_.increment_pattern(id, json::array({"e7", "e8"}), "2025-02-01T00:00:00Z"),
               core::DatabaseError);
  EXPECT_THROW(store_.update_pattern(id, {{"confidence_tier", "confirmed"}}), core::DatabaseError);
  EXPECT_THROW(store_.expire_pattern(id), core::DatabaseError);
  json fresh = candidate();
  fresh["pattern_id"] = id + "-2";
  raw_exec("CREATE TRIGGER refuse_new BEFORE INSERT ON pattern_history WHEN NEW.pattern_id = '" + id +
           "-2' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // A new id whose history write fails leaves no row either.
  EXPECT_THROW(store_.create_pattern(fresh), core::DatabaseError);

  // This create succeeds and commits. None of the failed work may reach the file with it.
  store_.create_pattern(json{{"fingerprint", "other"}, {"discovery_method", "statistical"},
                             {"pattern_type", "co_occurrence"}, {"sources", {"git"}}, {"metrics", {"m"}}});
  // A second connection sees only what was committed.
  SQLiteOrmatel reader(db_path());
  EXPECT_EQ(reader.get_pattern(id), before);
  // Still two links: e7 and e8 were not kept.
  EXPECT_EQ(reader.get_pattern_signals(id).size(), 2u);
  EXPECT_FALSE(reader.get_pattern(id + "-2").has_value());
  // Two rows, the original and "other", with no "-2" row.
  EXPECT_EQ(count("patterns"), 2);
}

TEST_F(PatternOpsTest, ExpireArchivesAndCreateRevives) {
  const std::string id = store_.create_pattern(candidate());
  store_.update_pattern(id, {{"description_statistical", "kept"}, {"confidence_tier", "confirmed"}});
  store_.increment_pattern(id, json::array({"e5"}), "2025-01-31T08:30:00Z");
  const json live = pattern(id);

  advance(1min);
  // Expiring twice writes two history entries, and updated_at carries the time of the second.
  store_.expire_pattern(id);
  advance(1min);
  store_.expire_pattern(id);
  json expired = pattern(id);
  EXPECT_EQ(expired["expired"], 1);
  EXPECT_EQ(expired["updated_at"], now_text());
  // Lookups by fingerprint and lists both skip an expired row.
  EXPECT_FALSE(store_.get_pattern_by_fingerprint("abc123").has_value());
  EXPECT_TRUE(store_.list_patterns().empty());
  EXPECT_EQ(store_.get_pattern_history(id).back()["details"], (json{{"reason", "decay_window_exceeded"}}));

  advance(1h);
  json again = candidate();
  again["occurrence_count"] = 40;
  again["signal_refs"] = json::array({"e6"});
  // Creating the same candidate revives the row under its id. expired goes back to 0, and
  // last_seen and updated_at move to now.
  EXPECT_EQ(store_.create_pattern(again), id);
  json revived = pattern(id);
  EXPECT_EQ(revived["expired"], 0);
  EXPECT_EQ(revived["last_seen"], now_text());
  EXPECT_EQ(revived["updated_at"], now_text());
  // Everything else is kept from before the expiry. The candidate's count of 40 is not taken.
  for (const char* key : {"occurrence_count", "description_statistical", "confidence_tier", "confidence_status",
                          "first_seen", "created_at"})
    EXPECT_EQ(revived[key], live[key]) << key;
  // Revival links none of the candidate's references: e6 is not added, and e1, e2 and e5 remain.
  EXPECT_EQ(store_.get_pattern_signals(id).size(), 3u);
  EXPECT_EQ(actions(id), (std::vector<std::string>{"created", "updated", "incremented", "expired", "expired",
                                                    "un-expired"}));
  EXPECT_EQ(store_.get_pattern_history(id).back()["details"], (json{{"reason", "rediscovered"}}));
}

TEST_F(PatternOpsTest, FingerprintLookupAndItsDefaults) {
  const std::string community = make("fp", "community", "2025-01-01T00:00:00Z");
  OrmatelBase& base = store_;
  // Called directly, through the base reference, with "" or with nullopt, the lookup finds the
  // community row. Only an explicit "local" narrows the scope.
  EXPECT_EQ((*store_.get_pattern_by_fingerprint("fp"))["pattern_id"], community);
  EXPECT_EQ((*base.get_pattern_by_fingerprint("fp"))["pattern_id"], community);  // this store's default
  EXPECT_EQ((*store_.get_pattern_by_fingerprint("fp", ""))["pattern_id"], community);
  EXPECT_EQ((*store_.get_pattern_by_fingerprint("fp", std::nullopt))["pattern_id"], community);
  EXPECT_FALSE(store_.get_pattern_by_fingerprint("fp", "local").has_value());
  EXPECT_FALSE(store_.get_pattern_by_fingerprint("other").has_value());

  const std::string local = make("fp", "local", "2025-01-01T00:00:00Z");
  EXPECT_EQ((*store_.get_pattern_by_fingerprint("fp", "local"))["pattern_id"], local);
  store_.expire_pattern(local);
  // An expired row is missed by the fingerprint lookup but still returned by get_pattern.
  EXPECT_FALSE(store_.get_pattern_by_fingerprint("fp", "local").has_value());
  EXPECT_FALSE(store_.get_pattern("missing").has_value());
  EXPECT_TRUE(store_.get_pattern(local).has_value());
}

TEST_F(PatternOpsTest, ListFiltersAndNewestFirst) {
  // Within one second a text without a fraction sorts after one with it.
  const std::string a = make("a", "local", "2025-01-31T08:05:09Z", {{"occurrence_count", 12}});
  const std::string b = make("b", "local", "2025-01-31T08:05:09.500000Z", {{"confidence_tier", "confirmed"}});
  const std::string c = make("c", "community", "2025-01-30T00:00:00Z", {{"occurrence_count", 3}});
  const std::string d = make("d", "local", "2025-01-29T00:00:00Z", {{"occurrence_count", nullptr}});
  const std::string e = make("e", "local", "2025-02-01T00:00:00Z");
  // e has the newest last_seen but is never listed, because it is expired.
  store_.expire_pattern(e);

  EXPECT_EQ(ids(store_.list_patterns()), (std::vector<std::string>{a, b, c, d}));
  // An empty scope, like nullopt, filters nothing.
  EXPECT_EQ(ids(store_.list_patterns("")), (std::vector<std::string>{a, b, c, d}));
  EXPECT_EQ(ids(store_.list_patterns("local")), (std::vector<std::string>{a, b, d}));
  EXPECT_EQ(ids(store_.list_patterns("community")), std::vector<std::string>{c});
  EXPECT_EQ(ids(store_.list_patterns(std::nullopt, "confirmed")), std::vector<std::string>{b});
  EXPECT_EQ(ids(store_.list_patterns(std::nullopt, "")), (std::vector<std::string>{a, b, c, d}));
  // The third argument is a least occurrence count. 0 drops d, whose count is null, and 10 leaves
  // only a, with 12.
  EXPECT_EQ(ids(store_.list_patterns(std::nullopt, std::nullopt, 0)), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(ids(store_.list_patterns(std::nullopt, std::nullopt, 10)), std::vector<std::string>{a});
  // The filters combine: b is confirmed, d's count is null, and c is community.
  EXPECT_EQ(ids(store_.list_patterns("local", "statistical", 1)), std::vector<std::string>{a});
  EXPECT_TRUE(store_.list_patterns("nowhere").empty());
}

TEST_F(PatternOpsTest, DecayReportsPatternsNotSeenWithinTheWindow) {
  // The clock is set before any row is made, so every time below is measured from one fixed now.
  set_time(testing_support::at(std::chrono::sys_days(std::chrono::year(2025) / 6 / 1), 12h));
  const std::string ancient = make("old", "local", "2000-01-01T00:00:00Z", {{"confidence_tier", "confirmed"}});
  const std::string today = make("new", "local", now_text());
  // 90.5 days before now.
  const std::string edge = make("edge", "local", core::time_text(now_ - 24h * 90 - 12h));
  const std::string gone = make("gone", "local", "1999-01-01T00:00:00Z");
  // An expired row is never reported, however old.
  store_.expire_pattern(gone);

  // Reported rows have a last_seen before now minus the window, listed here with the older first.
  EXPECT_EQ(ids(store_.get_decayed_patterns(std::int64_t{90})), (std::vector<std::string>{ancient, edge}));
  EXPECT_EQ(ids(store_.get_decayed_patterns(std::int64_t{91})), std::vector<std::string>{ancient});
  // A json window is cut the same way as through the interface, so 90.9 counts as 90.
  EXPECT_EQ(ids(store_.get_decayed_patterns(json(90.9))), (std::vector<std::string>{ancient, edge}));
  OrmatelBase& base = store_;
  EXPECT_EQ(ids(base.get_decayed_patterns(json(91))), std::vector<std::string>{ancient});
  EXPECT_EQ(store_.get_decayed_patterns(std::int64_t{0}).size(), 2u);  // "today" is the cutoff itself

  for (const json& bad : {json("90"), json(nullptr), json(true), json::array({90})})
    EXPECT_THROW(store_.get_decayed_patterns(bad), core::TypeError) << bad.dump();
  // Windows of a billion days, or of minus three million, are refused with core::Error instead of
  // giving a result.
  EXPECT_THROW(store_.get_decayed_patterns(std::int64_t{1'000'000'000}), core::Error);
  EXPECT_THROW(store_.get_decayed_patterns(std::int64_t{-3'000'000}), core::Error);
  // The five entries are the four creations and one expiry.
  EXPECT_EQ(count("pattern_history"), 5);  // the query wrote nothing
}

}  // namespace
}  // namespace ormatel
