// Opening a store: folders, connection settings, schema and migration; the
// record helpers; closing and the thread rule.
#include "ormatel/sqlite_ormatel.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/folders.h"
#include "core/hash.h"
#include "open_seam.h"
#include "store_test_support.h"

namespace ormatel {
namespace {

using testing_support::StoreTest;
using core::json;

class SQLiteOrmatelTest : public StoreTest {};

// name, declared type, not null, default, primary-key position.
struct Column {
  const char* name;
  const char* type;
  int notnull;
  json dflt;
  int pk;
};

const std::vector<Column> kPatternColumns = {
    {"pattern_id", "TEXT", 0, nullptr, 1},
    {"fingerprint", "TEXT", 1, nullptr, 0},
    {"scope", "TEXT", 1, nullptr, 0},
    {"discovery_method", "TEXT", 1, nullptr, 0},
    {"pattern_type", "TEXT", 1, nullptr, 0},
    {"sources", "JSON", 1, nullptr, 0},
    {"metrics", "JSON", 1, nullptr, 0},
    {"description_statistical", "TEXT", 0, nullptr, 0},
    {"description_semantic", "TEXT", 0, nullptr, 0},
    {"correlation_strength", "REAL", 0, nullptr, 0},
    {"occurrence_count", "INTEGER", 0, "1", 0},
    {"repo_count", "INTEGER", 0, "0", 0},
    {"first_seen", "TEXT", 1, nullptr, 0},
    {"last_seen", "TEXT", 1, nullptr, 0},
    {"confidence_tier", "TEXT", 1, nullptr, 0},
    {"confidence_status", "TEXT", 1, nullptr, 0},
    {"expired", "INTEGER", 0, "0", 0},
    {"created_at", "TEXT", 1, nullptr, 0},
    {"updated_at", "TEXT", 1, nullptr, 0},
};
const std::vector<Column> kKnowledgeColumns = {
    {"knowledge_id", "TEXT", 0, nullptr, 1},
    {"derived_from", "TEXT", 0, nullptr, 0},
    {"fingerprint", "TEXT", 1, nullptr, 0},
    {"scope", "TEXT", 1, nullptr, 0},
    {"pattern_type", "TEXT", 1, nullptr, 0},
    {"sources", "JSON", 1, nullptr, 0},
    {"metrics", "JSON", 1, nullptr, 0},
    {"description_statistical", "TEXT", 1, nullptr, 0},
    {"description_semantic", "TEXT", 0, nullptr, 0},
    {"support_count", "INTEGER", 1, nullptr, 0},
    {"first_seen", "TEXT", 1, nullptr, 0},
    {"last_seen", "TEXT", 1, nullptr, 0},
    {"approval_method", "TEXT", 1, nullptr, 0},
    {"approval_timestamp", "TEXT", 1, nullptr, 0},
    {"created_at", "TEXT", 1, nullptr, 0},
};
const std::vector<Column> kSignalColumns = {
    {"pattern_id", "TEXT", 0, nullptr, 1},
    {"signal_ref", "TEXT", 1, nullptr, 2},
    {"observed_at", "TEXT", 1, nullptr, 0},
};
const std::vector<Column> kHistoryColumns = {
    {"id", "INTEGER", 0, nullptr, 1},
    {"pattern_id", "TEXT", 1, nullptr, 0},
    {"action", "TEXT", 1, nullptr, 0},
    {"details", "JSON", 0, nullptr, 0},
    {"timestamp", "TEXT", 1, nullptr, 0},
};

void expect_columns(const std::filesystem::path& db, const std::string& table, const std::vector<Column>& want) {
  auto rows = testing_support::raw_on(db, "PRAGMA table_info(" + table + ")");
  ASSERT_EQ(rows.size(), want.size()) << table;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(table + "." + want[i].name);
    EXPECT_EQ(rows[i]["name"], want[i].name);
    EXPECT_EQ(rows[i]["type"], want[i].type);
    EXPECT_EQ(rows[i]["notnull"], want[i].notnull);
    EXPECT_EQ(rows[i]["dflt_value"], want[i].dflt);
    EXPECT_EQ(rows[i]["pk"], want[i].pk);
  }
}

std::vector<std::string> names(const std::vector<json>& rows, const char* key) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row[key].get<std::string>());
  return out;
}

TEST_F(SQLiteOrmatelTest, FreshPathGetsFoldersAndTheWholeSchema) {
  ASSERT_FALSE(std::filesystem::exists(db_path().parent_path()));
  SQLiteOrmatel store(db_path());
  EXPECT_TRUE(std::filesystem::is_regular_file(db_path()));
  EXPECT_EQ(store.db_path(), db_path());

  auto objects = raw(
      "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  EXPECT_EQ(names(objects, "name"),
            (std::vector<std::string>{"patterns", "knowledge", "pattern_signals", "pattern_history",
                                      "idx_patterns_fingerprint", "idx_patterns_scope", "idx_patterns_expired",
                                      "idx_knowledge_fingerprint", "idx_knowledge_scope",
                                      "idx_pattern_history_pattern"}));
  expect_columns(db_path(), "patterns", kPatternColumns);
  expect_columns(db_path(), "knowledge", kKnowledgeColumns);
  expect_columns(db_path(), "pattern_signals", kSignalColumns);
  expect_columns(db_path(), "pattern_history", kHistoryColumns);

  const std::vector<std::pair<std::string, std::string>> indexes = {
      {"idx_patterns_fingerprint", "fingerprint"}, {"idx_patterns_scope", "scope"},
      {"idx_patterns_expired", "expired"},         {"idx_knowledge_fingerprint", "fingerprint"},
      {"idx_knowledge_scope", "scope"},            {"idx_pattern_history_pattern", "pattern_id"}};
  for (const auto& [index, column] : indexes) {
    EXPECT_EQ(names(raw("PRAGMA index_info(" + index + ")"), "name"), std::vector<std::string>{column}) << index;
  }
  EXPECT_EQ(names(objects, "tbl_name")[4], "patterns");
  EXPECT_EQ(names(objects, "tbl_name")[9], "pattern_history");

  // References and AUTOINCREMENT as declared.
  auto fk = raw("PRAGMA foreign_key_list(knowledge)");
  ASSERT_EQ(fk.size(), 1u);
  EXPECT_EQ(fk[0]["from"], "derived_from");
  EXPECT_EQ(fk[0]["table"], "patterns");
  EXPECT_EQ(fk[0]["to"], "pattern_id");
  fk = raw("PRAGMA foreign_key_list(pattern_signals)");
  ASSERT_EQ(fk.size(), 1u);
  EXPECT_EQ(fk[0]["from"], "pattern_id");
  EXPECT_EQ(raw("SELECT sql FROM sqlite_master WHERE name = 'pattern_history'")[0]["sql"]
                .get<std::string>()
                .find("AUTOINCREMENT") != std::string::npos,
            true);
  EXPECT_EQ(raw("PRAGMA journal_mode")[0]["journal_mode"], "wal");
}

TEST_F(SQLiteOrmatelTest, ReopeningChangesNothing) {
  std::vector<json> before;
  {
    SQLiteOrmatel store(db_path());
    store.create_pattern(candidate());
    before = raw("SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
    // A second store on the same open file, then a third after both close.
    SQLiteOrmatel second(db_path());
    EXPECT_EQ(second.list_patterns().size(), 1u);
    second.close();
    store.close();
  }
  SQLiteOrmatel again(db_path());
  EXPECT_EQ(raw("SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), before);
  auto stored = again.get_pattern("6cee53b66f2d091f");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["repo_count"], 0);
  EXPECT_EQ(count("pattern_history"), 1);
}

// A knowledge base from before repo_count existed: same tables, no such column.
void write_old_database(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  sqlite::Database db(path.string());
  db.exec(R"sql(
    PRAGMA journal_mode=WAL;
    CREATE TABLE patterns (pattern_id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, scope TEXT NOT NULL,
      discovery_method TEXT NOT NULL, pattern_type TEXT NOT NULL, sources JSON NOT NULL, metrics JSON NOT NULL,
      description_statistical TEXT, description_semantic TEXT, correlation_strength REAL,
      occurrence_count INTEGER DEFAULT 1, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,
      confidence_tier TEXT NOT NULL, confidence_status TEXT NOT NULL, expired INTEGER DEFAULT 0,
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE TABLE knowledge (knowledge_id TEXT PRIMARY KEY, derived_from TEXT REFERENCES patterns(pattern_id),
      fingerprint TEXT NOT NULL, scope TEXT NOT NULL, pattern_type TEXT NOT NULL, sources JSON NOT NULL,
      metrics JSON NOT NULL, description_statistical TEXT NOT NULL, description_semantic TEXT,
      support_count INTEGER NOT NULL, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,
      approval_method TEXT NOT NULL, approval_timestamp TEXT NOT NULL, created_at TEXT NOT NULL);
    CREATE TABLE pattern_signals (pattern_id TEXT REFERENCES patterns(pattern_id), signal_ref TEXT NOT NULL,
      observed_at TEXT NOT NULL, PRIMARY KEY (pattern_id, signal_ref));
    CREATE TABLE pattern_history (id INTEGER PRIMARY KEY AUTOINCREMENT, pattern_id TEXT NOT NULL,
      action TEXT NOT NULL, details JSON, timestamp TEXT NOT NULL);
    CREATE INDEX idx_patterns_fingerprint ON patterns(fingerprint);
    CREATE INDEX idx_patterns_scope ON patterns(scope);
    CREATE INDEX idx_patterns_expired ON patterns(expired);
    CREATE INDEX idx_knowledge_fingerprint ON knowledge(fingerprint);
    CREATE INDEX idx_knowledge_scope ON knowledge(scope);
    CREATE INDEX idx_pattern_history_pattern ON pattern_history(pattern_id);
    INSERT INTO patterns (pattern_id, fingerprint, scope, discovery_method, pattern_type, sources, metrics,
      first_seen, last_seen, confidence_tier, confidence_status, created_at, updated_at)
      VALUES ('old', 'fp', 'local', 'statistical', 'co_occurrence', '["git"]', '["m"]',
              '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z', 'statistical', 'emerging',
              '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z');
  )sql");
}

TEST_F(SQLiteOrmatelTest, OldDatabaseGainsRepoCountAsItsLastColumn) {
  write_old_database(db_path());
  SQLiteOrmatel store(db_path());
  auto columns = names(raw("PRAGMA table_info(patterns)"), "name");
  EXPECT_EQ(columns.back(), "repo_count");
  EXPECT_EQ(columns.size(), kPatternColumns.size());

  auto old = store.get_pattern("old");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->back(), 0);
  EXPECT_EQ(std::prev(old->end()).key(), "repo_count");
  EXPECT_EQ(std::prev(old->end(), 2).key(), "updated_at");

  // The next open finds the column and leaves the table alone.
  store.close();
  SQLiteOrmatel again(db_path());
  EXPECT_EQ(names(raw("PRAGMA table_info(patterns)"), "name"), columns);
}

TEST_F(SQLiteOrmatelTest, RepoCountUnderAnotherCaseIsNotAddedTwice) {
  write_old_database(db_path());
  raw_exec("ALTER TABLE patterns ADD COLUMN Repo_Count INTEGER DEFAULT 0");
  SQLiteOrmatel store(db_path());
  EXPECT_EQ(names(raw("PRAGMA table_info(patterns)"), "name").size(), kPatternColumns.size());
}

TEST_F(SQLiteOrmatelTest, MigrationThatCannotWriteEndsTheOpen) {
  // Another connection holds the write lock for longer than the 5 s busy wait,
  // so the column cannot be added; the store must not open without it.
  write_old_database(db_path());
  sqlite::Database holder(db_path().string());
  holder.exec("BEGIN IMMEDIATE");
  try {
    SQLiteOrmatel store(db_path());
    FAIL() << "opened without repo_count";
  } catch (const core::DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
    EXPECT_NE(std::string(e.what()).find("SQLiteOrmatel"), std::string::npos);
  }
  holder.exec("ROLLBACK");
  SQLiteOrmatel store(db_path());
  EXPECT_EQ(store.get_pattern("old")->back(), 0);
}

TEST_F(SQLiteOrmatelTest, FileThatIsNotADatabaseFailsAtOpen) {
  std::filesystem::create_directories(db_path().parent_path());
  const std::string text(4096, 'x');
  { std::ofstream(db_path()) << text; }
  try {
    SQLiteOrmatel store(db_path());
    FAIL() << "opened a text file";
  } catch (const core::DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
    // Which file is no database, not only that one is.
    EXPECT_EQ(std::string(e.what()), db_path().string() + ": file is not a database");
  }
  EXPECT_EQ(std::filesystem::file_size(db_path()), text.size());
}

// SQLite opens what it finds at the path, and beside an existing database
// the journal (a FIFO there blocks the open for ever), the WAL and its index:
// a FIFO would block the open or a read and a device would be read as a
// database. Either way of opening refuses anything but a regular file at
// once, and leaves the database as it was.
TEST_F(SQLiteOrmatelTest, KnowledgeBaseThatIsNoFileIsRefusedAtOnce) {
  namespace fs = std::filesystem;
  { SQLiteOrmatel(db_path()).create_pattern(candidate()); }
  const fs::path kept = db_path().string() + ".kept";
  fs::rename(db_path(), kept);
  const std::string db = db_path().string();
  const struct {
    std::string file;  // made in the test, beside the database when not itself
    const char* kind;
  } cases[] = {
      {db, "a FIFO"},
      {db, "a character device"},
      {db, "a folder"},
      {db + "-journal", "a FIFO"},
      {db + "-wal", "a FIFO"},
      {db + "-shm", "a character device"},
  };
  for (const auto& c : cases) {
    if (c.file != db) fs::copy_file(kept, db_path());
    if (std::string(c.kind) == "a FIFO") {
      ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
    } else if (std::string(c.kind) == "a folder") {
      fs::create_directory(c.file);
    } else {
      fs::create_symlink("/dev/zero", c.file);
    }
    for (const SQLiteOrmatel::Access access : {SQLiteOrmatel::Access::kReadWrite, SQLiteOrmatel::Access::kReadOnly}) {
      try {
        SQLiteOrmatel store(db_path(), access);
        ADD_FAILURE() << c.file << ": opened";
      } catch (const core::DatabaseError& e) {
        EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
        EXPECT_EQ(std::string(e.what()), "cannot open database '" + db + "': " +
                                             (c.file == db ? std::string("it") : c.file) + " is " + c.kind +
                                             ", not a regular file");
      }
    }
    fs::remove(c.file);
    if (c.file != db) {
      EXPECT_EQ(core::read_file(db_path()), core::read_file(kept)) << c.file;
      fs::remove(db_path());
    }
  }
  fs::rename(kept, db_path());
  EXPECT_EQ(SQLiteOrmatel(db_path()).list_patterns().size(), 1u);
}

// SQLite follows a link at the database, also one that leads nowhere, where
// it would make a new database; beside the database it follows no link. A
// link that leads nowhere is refused either way, naming it, and nothing is
// made where it points. A link to a database is followed, and the side files
// beside the database it leads to are those looked at.
TEST_F(SQLiteOrmatelTest, ALinkThatLeadsNowhereIsRefusedAndMakesNothing) {
  namespace fs = std::filesystem;
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path target = elsewhere / "kb.db";
  const std::string db = db_path().string();
  fs::create_directories(db_path().parent_path());
  auto refusal = [&](SQLiteOrmatel::Access access) {
    try {
      SQLiteOrmatel store(db_path(), access);
      return std::string("opened");
    } catch (const core::DatabaseError& e) {
      EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
      return std::string(e.what());
    }
  };
  const std::string prefix = "cannot open database '" + db + "': ";
  for (const SQLiteOrmatel::Access access : {SQLiteOrmatel::Access::kReadWrite, SQLiteOrmatel::Access::kReadOnly}) {
    fs::create_symlink(target, db_path());
    EXPECT_EQ(refusal(access), prefix + "it is a link to '" + target.string() + "', which does not exist");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(db_path());
  }
  { SQLiteOrmatel(db_path()).create_pattern(candidate()); }
  for (const char* side : {"-wal", "-shm"}) {
    const fs::path link = db + side;
    fs::create_symlink(elsewhere / "gone", link);
    EXPECT_EQ(refusal(SQLiteOrmatel::Access::kReadWrite),
              prefix + link.string() + " is a link to '" + (elsewhere / "gone").string() + "', which does not exist");
    fs::remove(link);
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::rename(db_path(), target);
  fs::create_symlink(target, db_path());
  ASSERT_EQ(::mkfifo((target.string() + "-wal").c_str(), 0600), 0);
  EXPECT_EQ(refusal(SQLiteOrmatel::Access::kReadWrite),
            prefix + target.string() + "-wal is a FIFO, not a regular file");
  fs::remove(target.string() + "-wal");
  EXPECT_EQ(SQLiteOrmatel(db_path()).list_patterns().size(), 1u);
  EXPECT_TRUE(fs::is_symlink(db_path()));
}

// Beside the database SQLite follows no link, also not one to a file that
// exists, and would say only "unable to open database file".
TEST_F(SQLiteOrmatelTest, AWalOrItsIndexThatIsALinkIsNamed) {
  namespace fs = std::filesystem;
  { SQLiteOrmatel(db_path()).create_pattern(candidate()); }
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  { std::ofstream(elsewhere / "file"); }
  const std::string db = db_path().string();
  for (const char* side : {"-wal", "-shm"}) {
    const fs::path link = db + side;
    fs::create_symlink(elsewhere / "file", link);
    for (const SQLiteOrmatel::Access access : {SQLiteOrmatel::Access::kReadWrite, SQLiteOrmatel::Access::kReadOnly}) {
      try {
        SQLiteOrmatel store(db_path(), access);
        ADD_FAILURE() << side << ": opened";
      } catch (const core::DatabaseError& e) {
        EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
        EXPECT_EQ(std::string(e.what()), "cannot open database '" + db + "': " + link.string() + " is a link to '" +
                                             (elsewhere / "file").string() +
                                             "', which SQLite does not follow beside a database");
      }
    }
    fs::remove(link);
  }
  EXPECT_EQ(fs::file_size(elsewhere / "file"), 0u);
  EXPECT_EQ(SQLiteOrmatel(db_path()).list_patterns().size(), 1u);
}

// The files in the folder of the knowledge base, by name.
std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// A knowledge base made aside is seen by nobody until it takes its name:
// closed, destroyed or refused its name before, it leaves nothing; named, it
// is the whole file, with nothing beside it.
TEST_F(SQLiteOrmatelTest, ANewKnowledgeBaseTakesItsNameOnlyWhenPublished) {
  namespace fs = std::filesystem;
  struct SeamUndone {
    ~SeamUndone() { detail::open_seam() = {}; }
  } undo;
  const struct {
    const char* name;
    std::function<void(std::optional<SQLiteOrmatel>&)> end;
    bool named;
  } cases[] = {
      {"closed", [](std::optional<SQLiteOrmatel>& store) { store->close(); }, false},
      {"destroyed", [](std::optional<SQLiteOrmatel>& store) { store.reset(); }, false},
      {"published", [](std::optional<SQLiteOrmatel>& store) { EXPECT_TRUE(store->publish()); }, true},
      {"published inside a transaction",
       [](std::optional<SQLiteOrmatel>& store) {
         SQLiteOrmatel::Transaction txn(*store, "test");
         EXPECT_THROW(store->publish(), core::DatabaseError);
       },
       false},
      {"published after another store took the name",
       [this](std::optional<SQLiteOrmatel>& store) {
         detail::open_seam().before_name = [this] { core::write_file_atomic(db_path(), "theirs"); };
         EXPECT_FALSE(store->publish());
         detail::open_seam().before_name = {};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "phase4");
    std::optional<SQLiteOrmatel> store(std::in_place, db_path(), SQLiteOrmatel::Access::kNew);
    store->create_pattern(candidate());
    // Nothing at the name yet; the hidden file and its WAL beside it.
    EXPECT_FALSE(fs::exists(db_path()));
    c.end(store);
    EXPECT_THROW(store ? store->list_patterns() : throw core::DatabaseError(0, "gone"), core::DatabaseError);
    if (c.named) {
      EXPECT_EQ(files_in(dir_ / "phase4"), std::set<std::string>{"knowledge.db"});
      EXPECT_EQ(SQLiteOrmatel(db_path(), SQLiteOrmatel::Access::kReadOnly).list_patterns().size(), 1u);
    } else if (fs::exists(db_path())) {
      EXPECT_EQ(files_in(dir_ / "phase4"), std::set<std::string>{"knowledge.db"});
      EXPECT_EQ(core::read_file(db_path()), "theirs");
    } else {
      EXPECT_TRUE(fs::is_empty(dir_ / "phase4"));
    }
  }
}

// What a process killed while it made a knowledge base aside left (the
// hidden file, its WAL and index) goes with the next one made there; a live
// process's stays.
TEST_F(SQLiteOrmatelTest, WhatAKilledMakerLeftGoesWithTheNext) {
  namespace fs = std::filesystem;
  fs::create_directories(db_path().parent_path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    SQLiteOrmatel store(db_path(), SQLiteOrmatel::Access::kNew);
    store.create_pattern(candidate());
    (void)!::write(ready[1], "m", 1);
    for (;;) ::pause();  // killed while it holds the store
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const std::set<std::string> left = files_in(dir_ / "phase4");
  EXPECT_EQ(left.size(), 3u);  // the file, its WAL and its index
  // A live maker's files stay.
  SQLiteOrmatel(db_path(), SQLiteOrmatel::Access::kNew).close();
  EXPECT_EQ(files_in(dir_ / "phase4"), left);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  SQLiteOrmatel store(db_path(), SQLiteOrmatel::Access::kNew);
  EXPECT_EQ(files_in(dir_ / "phase4").size(), 3u);  // this store's own
  EXPECT_TRUE(store.publish());
  EXPECT_EQ(files_in(dir_ / "phase4"), std::set<std::string>{"knowledge.db"});
}

// A store that fails to open on a path where nothing was (here the first
// write of the new file meets a file-size limit) leaves no file behind.
TEST_F(SQLiteOrmatelTest, AFailedOpenLeavesNoFileItMade) {
  namespace fs = std::filesystem;
  fs::create_directories(db_path().parent_path());
  // In a child process of its own: the limit holds for the whole process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    try {
      SQLiteOrmatel store(db_path());
      code = 2;  // opened
    } catch (const core::DatabaseError&) {
      code = fs::is_empty(db_path().parent_path()) ? 0 : 3;
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: opened, 3: left a file, 4: another error";
}

// A store that finds nothing at its path makes the database aside; another
// store may make one at the path first, or give the name to its own before
// this one does, and hold its write lock past the busy wait. The open then
// fails, having made nothing: the other store's database stays, with what it
// goes on to commit.
TEST_F(SQLiteOrmatelTest, AnOpenThatMeetsAnotherStoresNewFileLeavesThatOne) {
  namespace fs = std::filesystem;
  struct SeamUndone {
    ~SeamUndone() { detail::open_seam() = {}; }
  } undo;
  detail::open_seam().busy_timeout_ms = 50;
  const std::string db = db_path().string();
  std::optional<sqlite::Database> other;
  auto other_store_writes = [&] {
    other.emplace(db);
    other->exec("PRAGMA journal_mode=WAL; BEGIN IMMEDIATE; CREATE TABLE theirs (x); INSERT INTO theirs VALUES (1)");
  };
  const struct {
    const char* name;
    std::function<void()> before_look, before_name;
    int code;
    bool kept;
  } cases[] = {
      {"another store made it before the look", other_store_writes, {}, SQLITE_BUSY, true},
      {"another store named its own first", {}, other_store_writes, SQLITE_BUSY, true},
      // Refused before anything is made.
      {"nobody else, and a journal that is a FIFO",
       [&] { ASSERT_EQ(::mkfifo((db + "-journal").c_str(), 0600), 0); },
       {}, SQLITE_CANTOPEN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_path().parent_path());
    fs::create_directories(db_path().parent_path());
    if (c.before_look) c.before_look();
    detail::open_seam().before_name = c.before_name;
    try {
      SQLiteOrmatel store(db_path());
      ADD_FAILURE() << "opened";
    } catch (const core::DatabaseError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    for (const std::string& name : files_in(db_path().parent_path())) {
      EXPECT_NE(name[0], '.') << "left " << name;
    }
    if (c.kept) {
      ASSERT_TRUE(other.has_value());
      other->exec("COMMIT");
      other.reset();
      EXPECT_EQ(testing_support::raw_on(db_path(), "SELECT x FROM theirs").size(), 1u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(db_path())));
    }
  }
}

TEST_F(SQLiteOrmatelTest, FolderThatCannotBeCreatedFailsAtOpen) {
  { std::ofstream(dir_ / "phase4") << "a file in the way"; }
  try {
    SQLiteOrmatel store(db_path());
    ADD_FAILURE() << "opened";
  } catch (const core::NotAFolderError& e) {
    EXPECT_EQ(e.what(), (dir_ / "phase4").string() + " is a file, not a folder");
  }
}

// An empty path would open SQLite's private temporary database, where every
// write succeeds and is gone at close.
TEST_F(SQLiteOrmatelTest, EmptyPathIsRefused) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  try {
    SQLiteOrmatel store{std::filesystem::path()};
    ADD_FAILURE() << "opened a store on an empty path";
  } catch (const core::DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
    EXPECT_NE(std::string(e.what()).find("empty path"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  std::filesystem::current_path(cwd);
}

TEST_F(SQLiteOrmatelTest, PathThatLooksLikeAUriIsAPlainFile) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  {
    SQLiteOrmatel store("file:kb.db?mode=memory");
    store.create_pattern(candidate());
    store.close();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "file:kb.db?mode=memory"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kb.db"));
  SQLiteOrmatel again(std::filesystem::path("file:kb.db?mode=memory"));
  EXPECT_EQ(again.list_patterns().size(), 1u);
  again.close();
  std::filesystem::current_path(cwd);
}

TEST_F(SQLiteOrmatelTest, ContentHashIsTheCanonicalFormsDigest) {
  json a = core::parse_json(R"({"b": 1, "a": {"y": [1, 2.5], "x": null}})");
  json b = core::parse_json(R"({"a": {"x": null, "y": [1, 2.5]}, "b": 1})");
  EXPECT_EQ(SQLiteOrmatelPeer::content_hash(a), SQLiteOrmatelPeer::content_hash(b));
  EXPECT_EQ(SQLiteOrmatelPeer::content_hash(a),
            core::sha256_hex(R"({"a":{"x":null,"y":[1,2.5]},"b":1})").substr(0, 16));
  // Non-ASCII is hashed through its escape, not its UTF-8 bytes.
  EXPECT_EQ(SQLiteOrmatelPeer::content_hash(json{{"k", "\xc3\xa9"}}),
            core::sha256_hex(R"({"k":"\u00e9"})").substr(0, 16));
  EXPECT_THROW(SQLiteOrmatelPeer::content_hash(json::array({1})), core::TypeError);
}

TEST_F(SQLiteOrmatelTest, NowIsUtcTextWithoutFractionAtAWholeSecond) {
  using namespace std::chrono;
  const auto day = sys_days(year(2025) / 1 / 31);
  set_time(testing_support::at(day, hours(8) + minutes(5) + seconds(9) + microseconds(250)));
  EXPECT_EQ(SQLiteOrmatelPeer::now(), "2025-01-31T08:05:09.000250Z");
  set_time(testing_support::at(day, hours(8) + minutes(5) + seconds(9)));
  EXPECT_EQ(SQLiteOrmatelPeer::now(), "2025-01-31T08:05:09Z");
}

TEST_F(SQLiteOrmatelTest, HistoryDetailsAreStoreTextOrNull) {
  SQLiteOrmatel store(db_path());
  SQLiteOrmatelPeer::log_history(store, "p", "noted", nullptr);
  SQLiteOrmatelPeer::log_history(store, "p", "noted", json::object());
  SQLiteOrmatelPeer::log_history(store, "p", "noted", core::parse_json(R"({"b": [1, "\u00e9"], "a": 2.0})"));
  auto rows = raw("SELECT details FROM pattern_history ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0]["details"].is_null());
  EXPECT_TRUE(rows[1]["details"].is_null());
  EXPECT_EQ(rows[2]["details"], R"({"b": [1, "\u00e9"], "a": 2.0})");

  auto history = store.get_pattern_history("p");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_TRUE(history[0]["details"].is_null());
  EXPECT_EQ(history[2]["details"].dump(), R"({"b":[1,"é"],"a":2.0})");
  EXPECT_EQ(history[2]["id"], 3);

  EXPECT_THROW(SQLiteOrmatelPeer::log_history(store, nullptr, "noted", nullptr), core::TypeError);
  EXPECT_THROW(SQLiteOrmatelPeer::log_history(store, "p", "noted", json::array()), core::TypeError);
  EXPECT_EQ(count("pattern_history"), 3);
}

TEST_F(SQLiteOrmatelTest, RowsComeBackAsStored) {
  SQLiteOrmatel store(db_path());
  json pattern = candidate();
  pattern["correlation_strength"] = 0;
  const std::string id = store.create_pattern(pattern);
  auto row = store.get_pattern(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE((*row)["correlation_strength"].is_number_float());
  EXPECT_EQ((*row)["sources"], json::array({"git", "ci"}));
  EXPECT_TRUE((*row)["description_semantic"].is_null());
  EXPECT_TRUE((*row)["occurrence_count"].is_number_integer());

  // A JSON column that holds something other than JSON fails the read loudly.
  raw_exec("UPDATE patterns SET metrics = '[\"unterminated' WHERE pattern_id = '" + id + "'");
  EXPECT_THROW(store.get_pattern(id), core::ParseError);
}

// SQLite keeps any bytes another writer gave a text. A read names where
// such a text lies, by the file, the table, the row's key (escaped, when it
// is the text itself) and the column; a lone surrogate in the reader's form
// is a text a record may hold, and comes back as it is.
TEST_F(SQLiteOrmatelTest, TextThatIsNotUtf8IsNamedWhereItLies) {
  SQLiteOrmatel store(db_path());
  const std::string id = store.create_pattern(candidate());
  const std::string where = " WHERE pattern_id = '" + id + "'";
  const std::string file = db_path().string();
  const struct {
    const char* name;
    std::string update;
    std::function<void()> read;
    std::string message;  // empty: the read succeeds
  } cases[] = {
      {"a plain column", "UPDATE patterns SET description_semantic = CAST(X'6f6bff' AS TEXT)" + where,
       [&] { store.get_pattern(id); },
       file + ": table patterns, pattern_id '" + id +
           "', column description_semantic: text is not valid UTF-8 at offset 2"},
      {"a JSON column", "UPDATE patterns SET sources = CAST(X'5b2280225d' AS TEXT)" + where,
       [&] { store.list_patterns(); },
       file + ": table patterns, pattern_id '" + id + "', column sources: text is not valid UTF-8 at offset 2"},
      {"the row's key", "UPDATE patterns SET pattern_id = CAST(X'70ff' AS TEXT)" + where,
       [&] { store.list_patterns(); },
       file + ": table patterns, pattern_id 'p\\xff', column pattern_id: text is not valid UTF-8 at offset 1"},
      {"a signal link", "UPDATE pattern_signals SET signal_ref = CAST(X'c0ae' AS TEXT) WHERE signal_ref = 'e2'",
       [&] { store.get_pattern_signals(id); },
       file + ": table pattern_signals, pattern_id '" + id +
           "', column signal_ref: text is not valid UTF-8 at offset 0"},
      {"a lone surrogate", "UPDATE patterns SET description_semantic = CAST(X'78eda080' AS TEXT)" + where,
       [&] { EXPECT_EQ((*store.get_pattern(id))["description_semantic"], "x\xed\xa0\x80"); }, ""},
  };
  const json stored = *store.get_pattern(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_exec(c.update);
    if (c.message.empty()) {
      c.read();
    } else {
      try {
        c.read();
        ADD_FAILURE() << "read";
      } catch (const core::EncodingError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
    raw_exec("UPDATE patterns SET pattern_id = '" + id + "' WHERE pattern_id = CAST(X'70ff' AS TEXT)");
    raw_exec("UPDATE patterns SET sources = '[\"git\", \"ci\"]', description_semantic = NULL" + where);
    raw_exec("UPDATE pattern_signals SET signal_ref = 'e2' WHERE signal_ref NOT IN ('e1', 'e2')");
  }
  EXPECT_EQ(*store.get_pattern(id), stored);
  EXPECT_EQ(store.get_pattern_signals(id).size(), 2u);
}

// A JSON column whose text does not parse (a file edited by hand or by
// another program) is named where it lies: the file, the table, the row by
// its key and the column.
TEST_F(SQLiteOrmatelTest, JsonThatDoesNotParseIsNamedWhereItLies) {
  SQLiteOrmatel store(db_path());
  const std::string id = store.create_pattern(candidate());
  const std::string kid = store.create_knowledge(artifact_of(id));
  const std::string file = db_path().string();
  const struct {
    const char* name;
    std::string update;
    std::function<void()> read;
    std::string message_start;
  } cases[] = {
      {"pattern metrics", "UPDATE patterns SET metrics = '[\"unterminated'", [&] { store.get_pattern(id); },
       file + ": table patterns, pattern_id '" + id + "', column metrics: invalid JSON at offset "},
      {"knowledge sources", "UPDATE knowledge SET sources = 'x'", [&] { store.list_knowledge(); },
       file + ": table knowledge, knowledge_id '" + kid + "', column sources: invalid JSON at "},
      {"history details", "UPDATE pattern_history SET details = '{' WHERE id = 2",
       [&] { store.get_pattern_history(id); },
       file + ": table pattern_history, id 2, column details: invalid JSON at offset 1"},
      {"a row whose key is no text", "UPDATE patterns SET pattern_id = NULL, metrics = '['",
       [&] { store.list_patterns(); },
       file + ": table patterns, pattern_id null (fingerprint 'abc123'), column metrics: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_exec(c.update);
    try {
      c.read();
      ADD_FAILURE() << "read";
    } catch (const core::ParseError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
  }
}

// A value that its column does not hold (a file edited by hand or by another
// program: SQLite keeps a text in an INTEGER or REAL column, a JSON column
// may hold any JSON and a key column null) is refused by every read that meets it, named by the
// file, the table, the row by its key and the column. What the schema lets
// a column hold reads back as it is.
TEST_F(SQLiteOrmatelTest, AValueItsColumnDoesNotHoldIsNamedWhereItLies) {
  // Each case on a store of its own: the same pattern and knowledge, so the
  // same ids.
  auto fresh = [&] {
    std::filesystem::remove_all(dir_ / "phase4");
    SQLiteOrmatel store(db_path());
    const std::string id = store.create_pattern(candidate());
    return std::make_pair(id, store.create_knowledge(artifact_of(id)));
  };
  const auto ids = fresh();
  const std::string& id = ids.first;
  const std::string& kid = ids.second;
  const std::string file = db_path().string();
  const std::string pattern = file + ": table patterns, pattern_id '" + id + "': ";
  const std::string knowledge = file + ": table knowledge, knowledge_id '" + kid + "': ";
  const struct {
    const char* name;
    std::string update;
    std::function<void(SQLiteOrmatel&)> read;
    std::string message;  // empty: the read succeeds
  } cases[] = {
      {"a count that is a text", "UPDATE patterns SET occurrence_count = 'many'",
       [&](SQLiteOrmatel& store) { store.get_pattern(id); },
       pattern + "occurrence_count must be an integer or null, not string"},
      {"a count that is not whole", "UPDATE knowledge SET support_count = 2.5",
       [&](SQLiteOrmatel& store) { store.list_knowledge(); },
       knowledge + "support_count must be an integer, not a floating-point number"},
      {"metrics that are numbers", "UPDATE patterns SET metrics = '[1,2]'",
       [&](SQLiteOrmatel& store) { store.get_pattern_by_fingerprint("abc123"); },
       pattern + "metrics holds number, not a text"},
      {"sources that are one text", "UPDATE knowledge SET sources = '\"git\"'",
       [&](SQLiteOrmatel& store) { store.get_knowledge_by_fingerprint("abc123", "local"); },
       knowledge + "sources must be a list, not string"},
      {"metrics that are the JSON text null", "UPDATE patterns SET metrics = 'null'",
       [&](SQLiteOrmatel& store) { store.list_patterns("local"); }, pattern + "metrics must be a list, not null"},
      {"a strength that is a text", "UPDATE patterns SET correlation_strength = 'x'",
       [&](SQLiteOrmatel& store) { store.list_patterns(); },
       pattern + "correlation_strength must be a number or null, not string"},
      {"a key that is null", "UPDATE knowledge SET knowledge_id = NULL",
       [&](SQLiteOrmatel& store) { store.list_knowledge("local"); },
       file + ": table knowledge, knowledge_id null (fingerprint 'abc123'): knowledge_id must be a text, not null"},
      // SQLite finds a row keyed by a BLOB by no text: named as SQL writes
      // it, its bytes need not be text.
      {"a key that is a BLOB", "UPDATE patterns SET pattern_id = X'70FF'",
       [&](SQLiteOrmatel& store) { store.list_patterns(); },
       file + ": table patterns, pattern_id X'70FF' (fingerprint 'abc123'): pattern_id must be a text, not a BLOB"},
      {"a lone surrogate among the sources", "UPDATE knowledge SET sources = '[\"git\", \"ci\\ud800\"]'",
       [&](SQLiteOrmatel& store) { store.list_knowledge("local"); },
       knowledge + "sources holds 'ci\\xed\\xa0\\x80', a text that is not valid UTF-8 at offset 2"},
      {"details that are a list", "UPDATE pattern_history SET details = '[1]' WHERE action = 'promoted'",
       [&](SQLiteOrmatel& store) { store.get_pattern_history(id); },
       file + ": table pattern_history, id 2: details must be a map or null, not array"},
      {"an expiry mark that is a text", "UPDATE patterns SET expired = 'no'",
       [&](SQLiteOrmatel& store) { store.get_pattern(id); }, pattern + "expired must be an integer or null, not string"},
      // The nulls that the schema allows.
      {"nulls where the columns allow them",
       "UPDATE patterns SET occurrence_count = NULL, correlation_strength = NULL, description_semantic = NULL",
       [&](SQLiteOrmatel& store) { EXPECT_TRUE((*store.get_pattern(id))["occurrence_count"].is_null()); }, ""},
      // History details keep event references as events give them.
      {"a lone surrogate in history details",
       "UPDATE pattern_history SET details = '{\"signal_refs\": [\"e\\ud800\"]}' WHERE action = 'promoted'",
       [&](SQLiteOrmatel& store) {
         EXPECT_EQ(store.get_pattern_history(id)[1]["details"]["signal_refs"][0], "e\xed\xa0\x80");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    raw_exec(c.update);
    SQLiteOrmatel store(db_path());
    if (c.message.empty()) {
      c.read(store);
    } else {
      try {
        c.read(store);
        ADD_FAILURE() << "read";
      } catch (const core::TypeError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

TEST_F(SQLiteOrmatelTest, CloseTwiceAndUseAfterClose) {
  SQLiteOrmatel store(db_path());
  store.close();
  EXPECT_NO_THROW(store.close());
  try {
    store.get_pattern("x");
    FAIL();
  } catch (const core::DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_MISUSE);
    EXPECT_NE(std::string(e.what()).find("get_pattern"), std::string::npos);
  }
  EXPECT_THROW(store.create_pattern(candidate()), core::DatabaseError);
  EXPECT_THROW(store.expire_pattern("x"), core::DatabaseError);
  EXPECT_EQ(count("patterns"), 0);
}

TEST_F(SQLiteOrmatelTest, OnlyTheOpeningThreadMayUseTheStore) {
  SQLiteOrmatel store(db_path());
  std::vector<int> codes;
  std::thread other([&] {
    auto code_of = [&](auto&& call) {
      try {
        call();
        codes.push_back(0);
      } catch (const core::DatabaseError& e) {
        codes.push_back(e.code());
      }
    };
    code_of([&] { store.create_pattern(candidate()); });
    code_of([&] { store.list_patterns(); });
    code_of([&] { store.get_decayed_patterns(std::int64_t{1}); });
    code_of([&] { store.close(); });
  });
  other.join();
  EXPECT_EQ(codes, (std::vector<int>{SQLITE_MISUSE, SQLITE_MISUSE, SQLITE_MISUSE, SQLITE_MISUSE}));
  // Nothing was written and the store is still open here.
  EXPECT_EQ(count("patterns"), 0);
  EXPECT_EQ(store.create_pattern(candidate()), "6cee53b66f2d091f");
}

}  // namespace
}  // namespace ormatel
