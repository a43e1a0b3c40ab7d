// The five loaders of the phase-5 engine and its constructor.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "ormatel/sqlite_ormatel.h"
#include "veltran/veltran.h"
#include "workdir.h"

namespace veltran {
namespace {

namespace fs = std::filesystem;
using core::json;

// One refusal case: the file text to write and the message expected after the path.
struct Refusal {
  const char* text;     // the file's content
  const char* message;  // what the error says after the file's path
};

// Fixture for the loader tests; expect_refused runs one loader over many bad versions of a single
// file.
class LoadersTest : public testing_support::WorkDirTest {
 protected:
  // Writes each case's text to `relative`, runs `load` and expects an error
  // that names the file and says what is wrong.
  template <typename Load, std::size_t N>
  void expect_refused(const char* relative, const Refusal (&cases)[N], Load load) const {
    // The message must contain the full path followed directly by the case's message. An empty
    // message (used for truncated JSON) only requires the path to appear.
    const std::string path = (dir_ / relative).string();
    for (const Refusal& c : cases) {
      // Every case overwrites the same file, so each call to load sees only the current case's
      // text.
      write(relative, c.text);
      try {
        // Only a core::Error is caught; any other exception type escapes and fails the test.
        load();
        ADD_FAILURE() << "no error for " << c.text;
      } catch (const core::Error& e) {
        EXPECT_NE(std::string(e.what()).find(path + c.message), std::string::npos) << e.what();
      }
    }
  }
};

// A signal with every section the signal loader checks, so changing one field isolates one
// refusal.
json signal(const char* family, const char* metric, const char* ref) {
  return {{"engine_id", family},
          {"source_type", "x"},
          {"metric", metric},
          {"window", {{"type", "rolling"}, {"size", 50}}},
          {"baseline", {{"mean", 1}, {"stddev", 0.5}, {"median", 1}, {"mad", 0.5}}},
          {"observed", 4},
          {"deviation", {{"measure", 2.0}, {"unit", "modified_zscore"}, {"degenerate", false}}},
          {"confidence", {{"sample_count", 9}, {"status", "sufficient"}}},
          {"event_ref", ref}};
}

// Reads each signal's event_ref, which serves as its identity in the ordering test.
std::vector<std::string> refs(const json& signals) {
  std::vector<std::string> out;
  for (const json& s : signals) out.push_back(s["event_ref"].get<std::string>());
  return out;
}

// Constructs on a root that does not exist yet.
TEST_F(LoadersTest, ConstructorMakesOnlyThePhase5Folder) {
  const fs::path root = dir_ / "new" / "project";
  // The second argument becomes the significance threshold, read back as 2.0.
  Veltran engine(root, 2);
  EXPECT_TRUE(fs::is_directory(root / "phase5"));
  // phase5 is the only entry created under root. The events, phase4 and accepted_deviations.json
  // paths are derived, but nothing is created for them.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root), fs::directory_iterator()),
            std::vector<fs::path>{root / "phase5"});
  EXPECT_EQ(engine.significance_threshold(), 2.0);
  EXPECT_EQ(engine.phase1_path(), root / "events");
  EXPECT_EQ(engine.phase4_path(), root / "phase4");
  EXPECT_EQ(engine.accepted_devs().path(), root / "accepted_deviations.json");
}

TEST_F(LoadersTest, SignalsFollowTheTableOrderThenFileOrder) {
  Veltran engine(dir_);
  // A missing phase2 folder gives an empty list, not an error.
  EXPECT_TRUE(engine._load_signals().empty());  // no phase2/ at all
  write("phase2/git_signals.json", "[]");
  EXPECT_TRUE(engine._load_signals().empty());

  // The security file is written before the git file, yet git's signals must come first.
  write_json("phase2/security_signals.json",
             json::array({signal("security", "vulnerability_count", "s1"), signal("security", "critical_count", "s2")}));
  write_json("phase2/git_signals.json",
             json::array({signal("git", "files_touched", "g2"), signal("git", "files_touched", "g1")}));
  // An empty family file adds nothing and does not shift the order of the others.
  write("phase2/testing_signals.json", "[]");
  const json all = engine._load_signals();
  // Within one file the written order holds: g2 stays before g1.
  EXPECT_EQ(refs(all), (std::vector<std::string>{"g2", "g1", "s1", "s2"}));
  // What phase 5 reads of a signal is there as written.
  EXPECT_EQ(all[0]["baseline"], signal("git", "files_touched", "g2")["baseline"]);
  EXPECT_EQ(all[0]["deviation"], signal("git", "files_touched", "g2")["deviation"]);
}

TEST_F(LoadersTest, SignalFilesOfAnotherShapeAreRefused) {
  Veltran engine(dir_);
  // A valid signal goes first in most texts, so each refusal must come from the element after it.
  const std::string good = core::to_store(signal("ci", "run_duration", "c1"));
  json numbered = signal("ci", "run_duration", "c2");
  // An event_ref that is a number is refused; the type check allows only a text or null.
  numbered["event_ref"] = 5;
  json in_words = signal("ci", "run_duration", "c2");
  // A degenerate flag that is a text is refused, even though the measure is valid.
  in_words["deviation"] = {{"measure", 0.1}, {"degenerate", "yes"}};
  json no_metric = signal("ci", "run_duration", "c2");
  no_metric.erase("metric");
  // Each text breaks one rule: an object instead of a list, a non-map element, a wrong event_ref
  // type, a wrong degenerate type, a missing metric, and truncated JSON.
  const std::string texts[] = {
      R"({"engine_id": "ci"})",
      "[" + good + ", 3]",
      // Every signal, significant or not, as phases 3 and 4 check it.
      "[" + good + ", " + core::to_store(numbered) + "]",
      "[" + core::to_store(in_words) + "]",
      "[" + good + ", " + core::to_store(no_metric) + "]",
      "[" + good + ",",
  };
  // Element numbers in the messages count from 1.
  const Refusal cases[] = {
      {texts[0].c_str(), " must hold a list of signals, not object"},
      {texts[1].c_str(), " element 2 must be a map, not number"},
      {texts[2].c_str(), " element 2: 'event_ref' must be a text or null, not number"},
      {texts[3].c_str(), " element 1: deviation.degenerate must be a boolean, not string"},
      {texts[4].c_str(), " element 2: missing key 'metric'"},
      {texts[5].c_str(), ""},
  };
  // The ci file is the one rewritten for every case.
  expect_refused("phase2/ci_signals.json", cases, [&] { engine._load_signals(); });
}

// The test expects each explanation to be stored under its engine_id:metric key, keeping the first
// one seen. When it has a non-empty signal_ref and a details map, it is also stored under
// signal_ref:engine_id:metric, where the last one seen wins.
TEST_F(LoadersTest, ExplanationsUnderCompoundAndFallbackKeys) {
  Veltran engine(dir_);
  // A missing explanations file gives an empty map, not an error.
  EXPECT_TRUE(engine._load_explanations().empty());  // no file
  write_json("phase3/explanations.json",
             json::array({
                 {{"engine_id", "git"}, {"signal_ref", "r1"}, {"summary", "first"},
                  {"details", {{"metric", "files_touched"}, {"observed", 5}}}, {"explanation_id", "x"}},
                 {{"engine_id", "git"}, {"signal_ref", "r1"}, {"summary", "second"},
                  {"details", {{"metric", "files_touched"}}}},
                 {{"engine_id", "ci"}, {"signal_ref", nullptr}, {"summary", "null ref"},
                  {"details", {{"metric", "run_duration"}}}},
                 {{"engine_id", "ci"}, {"signal_ref", ""}, {"summary", "empty ref"},
                  {"details", {{"metric", "run_duration"}}}},
                 {{"engine_id", "git"}, {"signal_ref", "r2"}, {"summary", "no details"}},
                 {{"summary", "nothing"}},
                 {{"engine_id", "git"}, {"signal_ref", "r3"}, {"summary", "third"},
                  {"details", {{"metric", "files_touched"}}}},
             }));
  // Traced: r1 "first" takes both keys, and r1 "second" replaces only the compound value. Null and
  // empty refs both map to ci:run_duration, which keeps "null ref". With no details there is only
  // "git:", and with nothing at all the key is ":".
  const KeyedRecords explanations = engine._load_explanations();
  std::vector<std::string> keys;
  std::vector<std::string> summaries;
  for (const auto& [key, explanation] : explanations) {
    keys.push_back(key);
    summaries.push_back(explanation["summary"].get<std::string>());
  }
  // The compound key keeps the last explanation in the place of the first;
  // the fallback key keeps the first of the whole file.
  EXPECT_EQ(keys, (std::vector<std::string>{"r1:git:files_touched", "git:files_touched", "ci:run_duration", "git:",
                                            ":", "r3:git:files_touched"}));
  EXPECT_EQ(summaries, (std::vector<std::string>{"second", "first", "null ref", "no details", "nothing", "third"}));
}

TEST_F(LoadersTest, ExplanationsOfAnotherShapeAreRefused) {
  Veltran engine(dir_);
  // The first two fields may be absent, as in the valid first element of the second case, but a
  // field that is present must have the right type.
  const Refusal cases[] = {
      {R"({})", " must hold a list of explanations, not object"},
      {R"([{"engine_id": "git"}, "x"])", " element 2 must be a map, not string"},
      {R"([{"engine_id": "git", "details": [1]}])", " element 1: 'details' must be a map, not array"},
      {R"([{"engine_id": null}])", " element 1: 'engine_id' must be a text, not null"},
      {R"([{"engine_id": "git", "details": {"metric": 7}}])", " element 1: details.metric must be a text, not number"},
      {R"([{"engine_id": "git", "signal_ref": 12}])", " element 1: 'signal_ref' must be a text or null, not number"},
      // A change copies it as its description, which is a text.
      {R"([{"engine_id": "git", "summary": 5}])", " element 1: 'summary' must be a text, not number"},
      {R"([{"engine_id": "git", "summary": null}])", " element 1: 'summary' must be a text, not null"},
      {R"([{"engine_id": "git"})", ""},
  };
  // Each case rewrites explanations.json and calls the loader again.
  expect_refused("phase3/explanations.json", cases, [&] { engine._load_explanations(); });
}

// Events are keyed by event_id, or by the file stem when there is none, and visited in file-name
// order.
TEST_F(LoadersTest, EventsInNameOrderUnderTheirIdOrFileStem) {
  Veltran engine(dir_);
  EXPECT_TRUE(engine._load_events().empty());  // no events/ folder
  // Written in the reverse of name order, so the listing's own order cannot
  // pass for the sorted one.
  write_event({{"event_id", "dup"}, {"source_type", "git"}, {"observed_at", "2"}}, "c");
  write_event({{"event_id", "dup"}, {"source_type", "git"}, {"observed_at", "1"}}, "b");
  // This event has no event_id, so it is keyed by its stem "a".
  write_event({{"source_type", "junit_xml"}, {"observed_at", "0"}}, "a");
  write_event({{"custom", {{"only", "unread keys"}}}}, "d");
  // A file without the .json extension is ignored, not refused.
  write("events/notes.txt", "not an event");
  const KeyedRecords events = engine._load_events();
  std::vector<std::string> keys;
  for (const auto& entry : events) keys.push_back(entry.first);
  // dup takes the place of the first file of that id, b.json, and d is keyed by its stem.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "dup", "d"}));
  // The later file of one id replaces the earlier one in its place.
  EXPECT_EQ((*events.find("dup"))["observed_at"], "2");
  // An event of keys phase 5 never reads is still an event, not an empty map.
  EXPECT_EQ(*events.find("d"), (json{{"custom", {{"only", "unread keys"}}}}));
}

// The loader must return a whole event unchanged, including every payload section later steps
// read.
TEST_F(LoadersTest, EventsKeepWhatLaterStepsRead) {
  Veltran engine(dir_);
  const json event = {
      {"event_id", "t1"},
      {"source_family", "testing"},
      {"source_type", "junit_xml"},
      {"observed_at", "2024-03-01T00:00:00Z"},
      {"payload",
       {{"trigger", {{"commit_sha", "abc"}, {"commit_message", "m"}}},
        {"cases", {{{"name", "t"}, {"status", "failed"}}}},
        {"timing", {{"created_at", "c"}, {"started_at", "s"}, {"initiated_at", "i"}, {"completed_at", "d"}}},
        {"dependencies", {{{"direct", true}, {"name", "n"}, {"version", "1"}}}},
        {"findings", {{{"severity", "high"}, {"id", "CVE-1"}, {"package", "p"}}}},
        {"commit_hash", "h"},
        {"message", "msg"},
        {"author", "a"},
        {"files", {"x.py"}},
        {"committed_at", "ca"},
        {"authored_at", "aa"}}},
      {"attestation", {{"commit_hash", "h"}}},
  };
  write_event(event);
  // The loaded event must be identical to the one written, so no key is dropped or converted.
  EXPECT_EQ(*engine._load_events().find("t1"), event);
}

TEST_F(LoadersTest, EventFilesOfAnotherShapeAreRefused) {
  Veltran engine(dir_);
  // A valid a.json stays in the folder, so every refusal must come from b.json alone.
  write_event({{"event_id", "ok"}}, "a");
  const Refusal cases[] = {
      {R"({"event_id": 5})", " (event 5): event_id must be a text, not number"},
      // Refused whatever the event's family, as phase 2 refuses it.
      {R"({"event_id": "b", "source_family": "CI", "payload": {"trigger": null}})",
       " (event 'b'): payload.trigger is null, not a map"},
      {R"([1, 2])", " holds array, not a map"},
      {R"({"event_id": "x",)", ""},
  };
  expect_refused("events/b.json", cases, [&] { engine._load_events(); });
  // A FIFO named like an event fails at once instead of blocking the run.
  const fs::path file = dir_ / "events" / "b.json";
  // The regular file is replaced by a FIFO of the same name.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // The expected error is a system_error, raised as soon as the loader reaches the FIFO.
  EXPECT_THROW(engine._load_events(), std::system_error);
}

// A knowledge base as phase 4 leaves it: knowledge and patterns of two
// scopes, one pattern expired.
void fill_knowledge_base(const fs::path& db) {
  // Creates three patterns: fp-local, fp-community and fp-gone, which is expired at once. It then
  // adds two knowledge rows derived from the local pattern, one of scope local and one of scope
  // community.
  ormatel::SQLiteOrmatel store(db);
  // create_pattern returns an id, which knowledge rows store as derived_from.
  auto pattern = [&](const char* fingerprint, const char* scope) {
    return store.create_pattern({{"fingerprint", fingerprint},
                                 {"scope", scope},
                                 {"discovery_method", "statistical"},
                                 {"pattern_type", "co_occurrence"},
                                 {"sources", {"git", "ci"}},
                                 {"metrics", {"files_touched", "run_failed"}},
                                 {"signal_refs", json::array()}});
  };
  auto knowledge = [&](const std::string& from, const char* scope) {
    return store.create_knowledge({{"derived_from", from},
                                   {"fingerprint", std::string("f-") + scope},
                                   {"scope", scope},
                                   {"pattern_type", "co_occurrence"},
                                   {"sources", {"git"}},
                                   {"metrics", {"files_touched"}},
                                   {"description_statistical", std::string("from ") + scope},
                                   {"description_semantic", nullptr},
                                   {"support_count", 10},
                                   {"first_seen", "2025-01-01T00:00:00Z"},
                                   {"last_seen", "2025-01-30T00:00:00Z"},
                                   {"approval_method", "automatic"}});
  };
  const std::string local = pattern("fp-local", "local");
  pattern("fp-community", "community");
  store.expire_pattern(pattern("fp-gone", "local"));
  knowledge(local, "local");
  knowledge(local, "community");
  // The store is closed before any engine opens its own connection.
  store.close();
}

// Reads one text column from every row, in the order the rows were returned.
std::vector<std::string> column(const json& rows, const char* key) {
  std::vector<std::string> out;
  for (const json& row : rows) out.push_back(row[key].get<std::string>());
  return out;
}

// With no knowledge.db every loader returns an empty list.
TEST_F(LoadersTest, NoKnowledgeBaseGivesNothingAndCreatesNothing) {
  Veltran engine(dir_);
  EXPECT_TRUE(engine._load_phase4_knowledge().empty());
  EXPECT_TRUE(engine._load_phase4_patterns("local").empty());
  EXPECT_TRUE(engine._load_phase4_patterns().empty());
  // Reading must not create the phase4 folder.
  EXPECT_FALSE(fs::exists(dir_ / "phase4"));
}

// Knowledge is loaded only for scope local. Patterns are filtered by the given scope, and expired
// patterns never appear.
TEST_F(LoadersTest, KnowledgeOfScopeLocalAndLivePatternsByScope) {
  fill_knowledge_base(dir_ / "phase4" / "knowledge.db");
  Veltran engine(dir_);
  EXPECT_EQ(column(engine._load_phase4_knowledge(), "description_statistical"),
            std::vector<std::string>{"from local"});
  EXPECT_EQ(column(engine._load_phase4_patterns("community"), "fingerprint"),
            std::vector<std::string>{"fp-community"});
  EXPECT_EQ(column(engine._load_phase4_patterns("local"), "fingerprint"), std::vector<std::string>{"fp-local"});
  // With no scope, or an empty one, both live patterns are returned and the expired one is not.
  EXPECT_EQ(engine._load_phase4_patterns().size(), 2u);
  EXPECT_EQ(engine._load_phase4_patterns("").size(), 2u);
  // Rows come decoded.
  EXPECT_EQ(engine._load_phase4_knowledge()[0]["sources"], json::array({"git"}));
}

// Whether the patterns table of the file has the column repo_count, asked
// on a connection of its own; `drop` removes it first, which leaves the
// table as a knowledge base from before the column existed.
bool has_repo_count(const fs::path& db, bool drop = false) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  if (drop) {
    // DROP COLUMN leaves the patterns table without repo_count while keeping its rows.
    EXPECT_EQ(sqlite3_exec(raw, "ALTER TABLE patterns DROP COLUMN repo_count", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  int found = 0;
  // The callback runs once per row returned and counts the rows in found.
  sqlite3_exec(
      raw, "SELECT name FROM pragma_table_info('patterns') WHERE name = 'repo_count'",
      [](void* n, int, char**, char**) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &found, nullptr);
  sqlite3_close(raw);
  // Exactly one row means the column exists.
  return found == 1;
}

// Phase 5 only reads: an old knowledge base is read as it is (phase 4 adds
// the column when it next opens it), and a file that holds no table yet
// lists nothing, as no file does.
TEST_F(LoadersTest, TheKnowledgeBaseIsReadAsItIs) {
  const fs::path db = dir_ / "phase4" / "knowledge.db";
  fill_knowledge_base(db);
  // The column is dropped here, and the assertion confirms it is gone before the engine reads.
  ASSERT_FALSE(has_repo_count(db, true));
  Veltran engine(dir_);
  const json patterns = engine._load_phase4_patterns("local");
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0]["fingerprint"], "fp-local");
  // Rows of the old table come back without a repo_count key; no default is filled in.
  EXPECT_FALSE(patterns[0].contains("repo_count"));
  // The engine read the file without adding the missing column.
  EXPECT_FALSE(has_repo_count(db));

  fs::remove(db);
  // An empty file has no tables.
  write("phase4/knowledge.db", "");
  EXPECT_EQ(engine._load_phase4_knowledge(), json::array());
  EXPECT_EQ(engine._load_phase4_patterns(), json::array());
  // The file stays zero bytes, so reading did not create any tables.
  EXPECT_EQ(fs::file_size(db), 0u);
}

TEST_F(LoadersTest, AFileThatIsNoDatabaseEndsTheLoad) {
  // A text file with non-database contents must raise a DatabaseError instead of returning empty
  // lists.
  write("phase4/knowledge.db", "this is not a database, only text long enough to have a header");
  Veltran engine(dir_);
  EXPECT_THROW(engine._load_phase4_knowledge(), core::DatabaseError);
}

// A file with some of the four tables is not read as a knowledge base whose
// other tables are empty: every list ends naming what it lacks.
TEST_F(LoadersTest, AKnowledgeBaseLackingATableEndsTheLoad) {
  const fs::path db = dir_ / "phase4" / "knowledge.db";
  fill_knowledge_base(db);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // Only the knowledge table is dropped; the patterns table is left intact.
  EXPECT_EQ(sqlite3_exec(raw, "DROP TABLE knowledge", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  Veltran engine(dir_);
  // The refusal names the file and the missing table.
  const std::string refusal =
      db.string() + " is no whole knowledge base: it lacks the table knowledge (tavren phase4 makes it, with no row)";
  // The pattern loader must fail with the same message even though its own table exists, so every
  // table is checked whichever list is asked for.
  for (const auto& load : std::initializer_list<std::function<json()>>{
           [&] { return engine._load_phase4_knowledge(); }, [&] { return engine._load_phase4_patterns("local"); }}) {
    try {
      load();
      ADD_FAILURE() << "loaded";
    } catch (const core::DatabaseError& e) {
      EXPECT_EQ(e.what(), refusal);
    }
  }
}

}  // namespace
}  // namespace veltran
