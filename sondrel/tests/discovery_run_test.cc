// Runs that take the discovery road: candidates stored, counted, promoted and
// described, and the event files the road reads.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/hash.h"
#include "open_seam.h"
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

// An event file that phase 5 would refuse ends the run, as phase 5 refuses
// it: no summary is written and nothing is stored, and the error names the
// file. A FIFO, or a link to one, must not block.
TEST_F(DiscoveryRunTest, EventFilesThatPhase5RefusesEndTheRun) {
  {
    Sondrel engine(dir_);
    EXPECT_EQ(engine.run()["patterns_discovered"], 1);
    engine.close();
  }
  const fs::path zz = dir_ / "events" / "zz.json";
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;  // what the message says after the file's name, "" for a parse error's own words
  };
  auto text = [&](std::string content) { return [&zz, content] { core::write_file_atomic(zz, content); }; };
  const Case cases[] = {
      {"not JSON", text("{\"event_id\": \"g00\", \"payload\": "), ""},
      {"empty", text(""), ""},
      {"a list", text("[{\"event_id\": \"x\"}]"), " holds array, not a map"},
      {"a number", text("42"), " holds number, not a map"},
      {"not UTF-8", text("{\"event_id\": \"\xc3\x28\"}"), ""},
      {"not UTF-8 nor JSON", text("{\"a\": 1,, \xff}"), ""},
      {"a folder", [&] { fs::create_directories(zz); }, " is a folder, not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(zz.c_str(), 0600), 0); }, " is a FIFO, not a regular file"},
      {"a link to a FIFO", [&] { fs::create_symlink(fifo, zz); }, " is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_path());
    write("phase4/phase4_summary.json", "earlier");
    c.make();
    Sondrel engine(dir_);
    try {
      engine.run();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(zz.string() + c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(core::read_file(summary_path()), "earlier");
    EXPECT_FALSE(fs::exists(db_path()));
    engine.close();
    fs::remove(zz);
  }
}

// Runs SQL on a connection of its own.
void raw_exec(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

// Every row of the four tables, as text.
std::string all_rows(const fs::path& db) {
  std::string rows;
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  for (const char* table : {"patterns", "knowledge", "pattern_signals", "pattern_history"}) {
    const std::string sql = std::string("SELECT * FROM ") + table;
    sqlite3_exec(
        raw, sql.c_str(),
        [](void* out, int n, char** values, char**) {
          for (int i = 0; i < n; ++i) *static_cast<std::string*>(out) += std::string(values[i] ? values[i] : "-") + "|";
          *static_cast<std::string*>(out) += "\n";
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(raw);
  return rows;
}

// What can fail of the summary file but its rename fails before the run
// commits: with a folder in its place the run fails and the knowledge base
// stays as it was; once the folder is gone, the run counts as the second.
TEST_F(DiscoveryRunTest, ASummaryThatCannotTakeItsPlaceFailsTheRunBeforeItCommits) {
  {
    Sondrel first(dir_);
    EXPECT_EQ(first.run()["patterns_discovered"], 1);
    first.close();
  }
  const std::string rows = all_rows(db_path());
  fs::remove(summary_path());
  fs::create_directories(summary_path() / "kept");
  {
    Sondrel engine(dir_);
    try {
      engine.run();
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.what(), "cannot replace " + summary_path().string() + ": Is a directory");
    }
    engine.close();
  }
  EXPECT_EQ(all_rows(db_path()), rows);
  EXPECT_TRUE(fs::is_directory(summary_path() / "kept"));
  for (const auto& entry : fs::directory_iterator(dir_ / "phase4")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }

  fs::remove_all(summary_path());
  Sondrel engine(dir_);
  const json second = engine.run();
  EXPECT_EQ(second["patterns_incremented"], 1);
  EXPECT_EQ((*engine.kb().get_pattern(candidate_id()))["occurrence_count"], 7);
  EXPECT_EQ(core::read_file(summary_path()), core::to_indented(second));
  engine.close();
}

// A run that makes the knowledge base, where there was none, and fails
// before it commits takes it away again (also when it made it early, to
// find the patterns to describe); the same engine's next run makes it anew.
TEST_F(DiscoveryRunTest, AFirstRunThatFailsBeforeItCommitsLeavesNoKnowledgeBase) {
  write("phase3/explanations.json",
        core::to_indented(json::array({{{"signal_ref", "g00"}, {"summary", "This commit touched 2 files."}}})));
  for (const bool describe : {false, true}) {
    SCOPED_TRACE(describe ? "asking for descriptions" : "without descriptions");
    fs::remove_all(dir_ / "phase4");
    fs::create_directories(summary_path());
    std::optional<ScopedEnv> on;
    if (describe) on.emplace("PHASE4B_ENABLED", "true");
    LlmClients clients;
    clients.openrouter = [](const std::string&) { return std::make_unique<FixedReply>(); };
    Sondrel engine(dir_, nullptr, std::move(clients));
    EXPECT_THROW(engine.run(), std::system_error);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_ / "phase4"), fs::directory_iterator()),
              std::vector<fs::path>{summary_path()});

    fs::remove(summary_path());
    EXPECT_EQ(engine.run()["patterns_discovered"], 1);
    EXPECT_EQ(engine.kb().list_patterns().size(), 1u);
    engine.close();
  }
}

// Two engines make the first knowledge base at once (no driver's lock
// between them): the one that gives it its name first counts its run, and
// the other, finding the name taken as it is about to give it, writes its
// run into that knowledge base instead. Two runs in turn, nothing left aside.
TEST_F(DiscoveryRunTest, AFirstRunThatFindsTheNameTakenCountsInTheOtherKnowledgeBase) {
  struct SeamUndone {
    ~SeamUndone() { ormatel::detail::open_seam() = {}; }
  } undo;
  json other;
  ormatel::detail::open_seam().before_name = [&] {
    ormatel::detail::open_seam().before_name = {};
    Sondrel second(dir_);
    other = second.run();
    second.close();
  };
  Sondrel engine(dir_);
  const json first = engine.run();
  EXPECT_EQ(other["patterns_discovered"], 1);
  EXPECT_EQ(first["patterns_discovered"], 0);
  EXPECT_EQ(first["patterns_incremented"], 1);
  EXPECT_EQ(core::read_file(summary_path()), core::to_indented(first));
  EXPECT_EQ((*engine.kb().get_pattern(candidate_id()))["occurrence_count"], 7);
  engine.close();
  for (const auto& e : fs::directory_iterator(dir_ / "phase4")) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "left " << e.path();
  }
}

// A knowledge base edited by hand or by another program: a value of the
// wrong kind in a row the run reads is named by the file, the table, the row
// and the column, and the run writes nothing.
TEST_F(DiscoveryRunTest, ARowOfTheWrongShapeIsNamedWhereItLies) {
  const std::string db = db_path().string();
  const struct {
    const char* name;
    std::function<std::string(ormatel::SQLiteOrmatel&)> store;  // gives the row's name
    std::string sql;
    std::string error;  // after "<db>: table "
  } cases[] = {
      {"sources of a local pattern that are one text",
       [](ormatel::SQLiteOrmatel& kb) { return store_pattern(kb, "0123456789abcdef"); },
       "UPDATE patterns SET sources = '\"ci\"'", "patterns, pattern_id '*': sources must be a list, not string"},
      {"the known pattern without an id",
       [](ormatel::SQLiteOrmatel& kb) { return store_pattern(kb, kFingerprint); },
       "UPDATE patterns SET pattern_id = NULL",
       std::string("patterns, pattern_id null (fingerprint '") + kFingerprint +
           "'): pattern_id must be a text, not null"},
      {"metrics of knowledge met while promoting",
       [](ormatel::SQLiteOrmatel& kb) {
         const std::string counted = store_pattern(kb, kFingerprint, {{"occurrence_count", 9}});
         return kb.create_knowledge({{"derived_from", counted},
                                     {"fingerprint", "fedcba9876543210"},
                                     {"pattern_type", "co_occurrence"},
                                     {"sources", {"git"}},
                                     {"metrics", {"dispersion"}},
                                     {"description_statistical", "d"},
                                     {"support_count", 10},
                                     {"first_seen", "2025-01-01T00:00:00Z"},
                                     {"last_seen", "2025-01-02T00:00:00Z"}});
       },
       "UPDATE knowledge SET metrics = '{\"a\": 1}'",
       "knowledge, knowledge_id '*': metrics must be a list, not object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_path());
    std::string id;
    {
      Sondrel setup(dir_);
      id = c.store(setup.kb());
      setup.close();
    }
    raw_exec(db_path(), c.sql);
    const std::string before = all_rows(db_path());
    std::string error = db + ": table " + c.error;
    if (const std::size_t star = error.find('*'); star != std::string::npos) error.replace(star, 1, id);
    Sondrel engine(dir_);
    try {
      engine.run();
      ADD_FAILURE() << "the run went through";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), error);
    }
    engine.close();
    EXPECT_EQ(all_rows(db_path()), before);
  }
}

// A run's writes are one transaction: a run stopped by a failing write,
// at its first (the new pattern) or at its last (the decay of a stale one),
// leaves the store and the summary file as they were, and the next run
// counts as if it had never been.
TEST_F(DiscoveryRunTest, ARunThatFailsPartWayLeavesTheStoreAsItWas) {
  for (const char* action : {"created", "expired"}) {
    SCOPED_TRACE(action);
    fs::remove(db_path());
    write("phase4/phase4_summary.json", "earlier");
    {
      Sondrel setup(dir_);
      store_pattern(setup.kb(), "0123456789abcdef", {{"last_seen", days_ago(200)}});
      setup.close();
    }
    raw_exec(db_path(), std::string("CREATE TRIGGER stop AFTER INSERT ON pattern_history WHEN NEW.action = '") +
                            action + "' BEGIN SELECT RAISE(ABORT, 'stopped here'); END");
    const std::string before = all_rows(db_path());
    {
      Sondrel engine(dir_);
      try {
        engine.run();
        ADD_FAILURE() << "the run went through";
      } catch (const core::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("stopped here"), std::string::npos) << e.what();
      }
      engine.close();
    }
    EXPECT_EQ(all_rows(db_path()), before);
    EXPECT_EQ(core::read_file(summary_path()), "earlier");

    raw_exec(db_path(), "DROP TRIGGER stop");
    Sondrel engine(dir_);
    const json result = engine.run();
    EXPECT_EQ(result["patterns_discovered"], 1);
    EXPECT_EQ(result["patterns_expired"], 1);
    EXPECT_EQ((*engine.kb().get_pattern(candidate_id()))["occurrence_count"], 6);
    engine.close();
  }
}

// Answers after looking whether another connection could take the write
// lock at once: the run must not hold it while the service is asked.
class LockProbe : public tavren::LlmClient {
 public:
  explicit LockProbe(fs::path db) : db_(std::move(db)) {}
  std::string generate(const std::string&) override {
    sqlite3* raw = nullptr;
    sqlite3_open(db_.c_str(), &raw);
    const int rc = sqlite3_exec(raw, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    lock_free.push_back(rc == SQLITE_OK);
    return "Commits with CI runs touch more files.";
  }
  std::string service() const override { return "Probe"; }
  std::string host() const override { return "probe.invalid"; }
  std::vector<bool> lock_free;

 private:
  fs::path db_;
};

TEST_F(DiscoveryRunTest, TheLanguageModelIsAskedOutsideTheWriteAndOnlyForNewPatterns) {
  write("phase3/explanations.json",
        core::to_indented(json::array({{{"signal_ref", "g00"}, {"summary", "This commit touched 2 files."}}})));
  ScopedEnv on("PHASE4B_ENABLED", "true");
  LockProbe* client = nullptr;
  LlmClients clients;
  clients.openrouter = [&](const std::string&) {
    auto made = std::make_unique<LockProbe>(db_path());
    client = made.get();
    return made;
  };
  Sondrel engine(dir_, nullptr, std::move(clients));
  EXPECT_EQ(engine.run()["patterns_enriched"], 1);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->lock_free, std::vector<bool>{true});
  EXPECT_EQ((*engine.kb().get_pattern(candidate_id()))["description_semantic"],
            "Commits with CI runs touch more files.");
  // Known now: counted, and nothing is asked.
  EXPECT_EQ(engine.run()["patterns_incremented"], 1);
  EXPECT_EQ(client->lock_free.size(), 1u);
  engine.close();
}

}  // namespace
}  // namespace sondrel
