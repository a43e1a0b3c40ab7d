// A store opened read-only: the file is read as it is and never written, also
// by a user who may not write it or its folder.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "ormatel/advisory_reads.h"
#include "ormatel/sqlite_ormatel.h"
#include "left_log.h"
#include "sqlite_db.h"
#include "store_test_support.h"
#include "tavren_test/cut_off_writer.h"

namespace ormatel {
namespace {

namespace fs = std::filesystem;
using core::json;
using Access = SQLiteOrmatel::Access;

constexpr int kCannotReach = 77;  // the other user cannot reach the test folder

class ReadOnlyTest : public testing_support::StoreTest {
 protected:
  ~ReadOnlyTest() override {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }

  // A knowledge base with one pattern and its artifact.
  void fill(const fs::path& path) {
    SQLiteOrmatel store(path);
    const std::string id = store.create_pattern(candidate());
    store.create_knowledge(artifact_of(id));
    store.close();
  }

  // Runs `read` in a child process as another user (nobody, when this one
  // is root, who may write whatever the permissions say) and gives its exit
  // code; the child says on standard error what went wrong.
  int as_another_user(const std::function<int()>& read) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(kCannotReach);
      }
      if (::access(dir_.c_str(), X_OK) != 0) ::_exit(kCannotReach);
      int code = 1;
      try {
        code = read();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // as_another_user with the knowledge base 0444 in a 0555 folder.
  int as_another_user_in_read_only_folder(const std::function<int()>& read) {
    const fs::path folder = db_path().parent_path();
    fs::permissions(db_path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const int code = as_another_user(read);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(db_path(), fs::perms::owner_write, fs::perm_options::add);
    return code;
  }
};

TEST_F(ReadOnlyTest, ReadsTheFileAsItIsAndWritesNothing) {
  fill(db_path());
  // An old knowledge base: phase 4 adds the column, a reader does not.
  raw_exec("ALTER TABLE patterns DROP COLUMN repo_count");
  const std::string bytes = core::read_file(db_path());

  SQLiteOrmatel store(db_path(), Access::kReadOnly);
  const Records patterns = store.list_patterns();
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0]["sources"], json::array({"git", "ci"}));
  EXPECT_FALSE(patterns[0].contains("repo_count"));
  EXPECT_EQ(store.list_knowledge("local").size(), 1u);
  try {
    store.expire_pattern("6cee53b66f2d091f");
    ADD_FAILURE() << "a read-only store wrote";
  } catch (const core::DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_READONLY);
  }
  store.close();
  EXPECT_EQ(core::read_file(db_path()), bytes);
  EXPECT_EQ((*SQLiteOrmatel(db_path()).get_pattern("6cee53b66f2d091f"))["expired"], 0);
}

TEST_F(ReadOnlyTest, AFileWithoutTablesReadsAsAnEmptyStore) {
  fs::create_directories(db_path().parent_path());
  core::write_file_atomic(db_path(), "");
  SQLiteOrmatel store(db_path(), Access::kReadOnly);
  EXPECT_TRUE(store.list_patterns().empty());
  EXPECT_TRUE(store.list_knowledge().empty());
  EXPECT_FALSE(store.get_pattern("x").has_value());
  store.close();
  EXPECT_EQ(fs::file_size(db_path()), 0u);
  // A missing file is no store at all.
  EXPECT_THROW(SQLiteOrmatel(dir_ / "missing.db", Access::kReadOnly), core::DatabaseError);
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));
}

// A file that lacks some of the store's tables reads each missing one as
// the empty table that a read-write open then makes, and is still written
// by nobody; phase 5, which asks for a whole knowledge base, is told which
// tables it lacks and what makes them.
TEST_F(ReadOnlyTest, AMissingTableReadsAsTheEmptyTableAWriterMakes) {
  fill(db_path());
  const struct {
    std::vector<const char*> dropped;
    std::string refusal;  // require_whole_store's, "" for none
  } cases[] = {
      {{}, ""},
      {{"knowledge"}, "it lacks the table knowledge (tavren phase4 makes it, with no row)"},
      {{"pattern_history", "pattern_signals"},
       "it lacks the tables pattern_signals and pattern_history (tavren phase4 makes them, with no row)"},
      {{"knowledge", "pattern_signals", "pattern_history"},
       "it lacks the tables knowledge, pattern_signals and pattern_history (tavren phase4 makes them, with no row)"},
  };
  const fs::path kept = dir_ / "kept.db";
  fs::copy_file(db_path(), kept);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    fs::copy_file(kept, db_path(), fs::copy_options::overwrite_existing);
    for (const char* table : c.dropped) raw_exec(std::string("DROP TABLE ") + table);
    const std::string bytes = core::read_file(db_path());
    const auto dropped = [&](const char* table) {
      return std::find_if(c.dropped.begin(), c.dropped.end(),
                          [&](const char* d) { return std::string(d) == table; }) != c.dropped.end();
    };
    {
      SQLiteOrmatel store(db_path(), Access::kReadOnly);
      EXPECT_EQ(store.missing_tables().size(), c.dropped.size());
      EXPECT_EQ(store.list_patterns().size(), 1u);
      EXPECT_EQ(store.list_knowledge("local").size(), dropped("knowledge") ? 0u : 1u);
      EXPECT_EQ(store.get_pattern_history("6cee53b66f2d091f").empty(), dropped("pattern_history"));
      try {
        store.expire_pattern("6cee53b66f2d091f");
        ADD_FAILURE() << "a read-only store wrote";
      } catch (const core::DatabaseError& e) {
        EXPECT_EQ(e.code(), SQLITE_READONLY);
      }
      if (c.refusal.empty()) {
        require_whole_store(store);
      } else {
        try {
          require_whole_store(store);
          ADD_FAILURE() << "taken as whole";
        } catch (const core::DatabaseError& e) {
          EXPECT_EQ(e.what(), db_path().string() + " is no whole knowledge base: " + c.refusal);
        }
      }
    }
    EXPECT_EQ(core::read_file(db_path()), bytes);
    // The writer makes what is missing, empty, and keeps every row.
    SQLiteOrmatel writer(db_path());
    EXPECT_EQ(writer.list_patterns().size(), 1u);
    EXPECT_EQ(writer.list_knowledge("local").size(), dropped("knowledge") ? 0u : 1u);
    writer.close();
    SQLiteOrmatel again(db_path(), Access::kReadOnly);
    EXPECT_TRUE(again.missing_tables().empty());
  }
}

// The knowledge base 0444 in a 0555 folder, read by another user: with
// nobody else on it (no -wal or -shm file, or only an empty -wal, and none
// can be made), and while a writer holds it open with a committed write in
// its log and another one not yet committed. The file name holds what a URI
// would read otherwise.
TEST_F(ReadOnlyTest, AnotherUserReadsItInAFolderItCannotWrite) {
  const fs::path folder = dir_ / "read only";
  const fs::path db = folder / "kb?#%20.db";
  struct Case {
    const char* name;
    bool writer;
    bool empty_log;        // an empty -wal file left beside it, no -shm
    std::size_t patterns;  // what the reader sees
  };
  for (const Case& c : {Case{"nobody else", false, false, 1}, Case{"an empty log left beside it", false, true, 1},
                        Case{"a writer holds it open", true, false, 2}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fill(db);
    if (c.empty_log) core::write_file_atomic(db.string() + "-wal", "");
    std::unique_ptr<sqlite::Database> writer;
    if (c.writer) {
      writer = std::make_unique<sqlite::Database>(db.string());
      writer->exec("PRAGMA wal_autocheckpoint=0");
      writer->exec(
          "INSERT INTO patterns (pattern_id, fingerprint, scope, discovery_method, pattern_type, sources, metrics, "
          "first_seen, last_seen, confidence_tier, confidence_status, created_at, updated_at) VALUES "
          "('committed', 'fp', 'local', 'statistical', 'co_occurrence', '[]', '[]', 'a', 'b', 'statistical', "
          "'emerging', 'a', 'b')");
      writer->exec(
          "BEGIN IMMEDIATE; INSERT INTO patterns (pattern_id, fingerprint, scope, discovery_method, pattern_type, "
          "sources, metrics, first_seen, last_seen, confidence_tier, confidence_status, created_at, updated_at) "
          "VALUES ('pending', 'fp', 'local', 'statistical', 'co_occurrence', '[]', '[]', 'a', 'b', 'statistical', "
          "'emerging', 'a', 'b')");
    }
    EXPECT_EQ(fs::exists(db.string() + "-wal"), c.writer || c.empty_log);
    EXPECT_EQ(fs::exists(db.string() + "-shm"), c.writer);
    fs::permissions(dir_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const int code = as_another_user([&] {
      SQLiteOrmatel store(db, Access::kReadOnly);
      const bool ok = store.list_patterns("local").size() == c.patterns && store.list_knowledge("local").size() == 1;
      store.close();
      return ok ? 0 : 2;
    });
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(db, fs::perms::owner_write, fs::perm_options::add);
    if (code == kCannotReach) GTEST_SKIP() << "no other user can reach " << dir_;
    EXPECT_EQ(code, 0);
    if (writer) writer->exec("ROLLBACK");
  }
}

// What a writer that was cut off left beside the knowledge base, which a
// connection that may write settles as its first read and its close: a
// rollback journal (here garbage), committed changes that only the WAL
// holds, or a WAL begun anew whose header alone was written, which the WAL
// index does not describe or which has none. A reader that may write settles
// it, leaving a WAL that holds nothing, and reads every committed row; a
// reader that may not (another user, the file 0444 in a 0555 folder) is told
// which file holds what, unless it can read it as it is, and is told at once
// where SQLite would retry for seconds.
TEST_F(ReadOnlyTest, WhatACutOffWriterLeftIsSettledOrNamed) {
  const std::string pending_row =
      "INSERT INTO patterns (pattern_id, fingerprint, scope, discovery_method, pattern_type, sources, metrics, "
      "first_seen, last_seen, confidence_tier, confidence_status, created_at, updated_at) VALUES "
      "('in the log', 'fp', 'local', 'statistical', 'co_occurrence', '[]', '[]', 'a', 'b', 'statistical', "
      "'emerging', 'a', 'b')";
  // A writer whose process ends without closing: its committed row stays in
  // the WAL, and the WAL index beside it.
  auto cut_off_writer = [&] {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      sqlite::Database writer(db_path().string());
      writer.exec("PRAGMA wal_autocheckpoint=0");
      writer.exec(pending_row.c_str());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  const std::string journal = db_path().string() + "-journal", wal = db_path().string() + "-wal";
  const struct {
    const char* name;
    std::function<void()> leave;
    std::size_t patterns;        // what a reader sees
    std::string named_by_other;  // the file another user is told of, or "" when it reads
    bool beyond_index = false;   // told before SQLite reads
    const char* says = "";       // what another user is told the file holds
  } cases[] = {
      {"a rollback journal of garbage", [&] { core::write_file_atomic(journal, std::string(2000, 'x')); }, 1,
       journal},
      {"committed rows in the WAL, its index left", cut_off_writer, 2, ""},
      {"committed rows in the WAL, its index gone",
       [&] {
         cut_off_writer();
         fs::remove(db_path().string() + "-shm");
       },
       2, wal, false, "-wal holds committed changes not yet in the file"},
      {"a WAL begun by a writer cut off after its header",
       [&] { EXPECT_EQ(tavren_test::cut_off_after_wal_header(db_path().string(), pending_row), ""); }, 1, wal, true,
       "-wal was begun by a writer that was cut off, and its WAL index"},
      {"a WAL begun by a writer cut off after its header, its index gone",
       [&] {
         EXPECT_EQ(tavren_test::cut_off_after_wal_header(db_path().string(), pending_row), "");
         fs::remove(db_path().string() + "-shm");
       },
       1, wal, false, "-wal was begun by a writer that was cut off before it wrote any change"},
  };
  fs::permissions(dir_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool other_user : {true, false}) {
      SCOPED_TRACE(other_user ? "another user" : "a user who may write");
      fs::remove_all(dir_ / "phase4");
      fill(db_path());
      c.leave();
      if (other_user) {
        const int code = as_another_user_in_read_only_folder([&] {
          if (detail::log_beyond_index(db_path().string()) != c.beyond_index) return 4;
          try {
            SQLiteOrmatel store(db_path(), Access::kReadOnly);
            return store.list_patterns().size() == c.patterns && c.named_by_other.empty() ? 0 : 2;
          } catch (const NeedsWriterError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            const std::string what = e.what();
            const bool names = e.file() == c.named_by_other && what.find(c.named_by_other) != std::string::npos &&
                               what.rfind("cannot read " + db_path().string() + ": ", 0) == 0 &&
                               what.find(c.says) != std::string::npos;
            return names ? 0 : 3;
          }
        });
        if (code == kCannotReach) GTEST_SKIP() << "no other user can reach " << dir_;
        EXPECT_EQ(code, 0) << "2: read (or read the wrong rows), 3: another error, 4: told otherwise beforehand";
        continue;
      }
      SQLiteOrmatel store(db_path(), Access::kReadOnly);
      EXPECT_EQ(store.list_patterns().size(), c.patterns);
      EXPECT_EQ(store.list_knowledge("local").size(), 1u);
      store.close();
      EXPECT_FALSE(fs::exists(journal));
      EXPECT_FALSE(detail::log_left(db_path().string()));
      // Settled, it is read by the other user too.
      const int read = as_another_user_in_read_only_folder([&] {
        SQLiteOrmatel again(db_path(), Access::kReadOnly);
        return again.list_patterns().size() == c.patterns ? 0 : 2;
      });
      if (read != kCannotReach) EXPECT_EQ(read, 0);
    }
  }
}

// SQLite finds a table, or a column, whatever the case of its name: a file
// whose tables (and a column) were renamed in another case is the store's
// own. A reader finds every table there, with no empty stand-in in front of
// it, and reads the rows keyed as the schema names their columns; a writer
// adds no table and writes nothing to open it.
TEST_F(ReadOnlyTest, TablesNamedInAnotherCaseAreTheStoresOwn) {
  fill(db_path());
  // Two steps each: SQLite takes PATTERNS for the name patterns has already.
  raw_exec(
      "ALTER TABLE patterns RENAME TO p_; ALTER TABLE p_ RENAME TO PATTERNS; "
      "ALTER TABLE knowledge RENAME TO k_; ALTER TABLE k_ RENAME TO Knowledge; "
      "ALTER TABLE pattern_signals RENAME TO s_; ALTER TABLE s_ RENAME TO PATTERN_SIGNALS; "
      "ALTER TABLE pattern_history RENAME TO h_; ALTER TABLE h_ RENAME TO Pattern_History; "
      "ALTER TABLE PATTERNS RENAME COLUMN sources TO s_; ALTER TABLE PATTERNS RENAME COLUMN s_ TO SOURCES");
  const auto schema = [&] { return raw("SELECT type, name, sql FROM sqlite_master ORDER BY rowid"); };
  const std::vector<json> before = schema();
  const std::string bytes = core::read_file(db_path());
  {
    SQLiteOrmatel store(db_path(), Access::kReadOnly);
    EXPECT_TRUE(store.missing_tables().empty());
    require_whole_store(store);
    const Records patterns = store.list_patterns("local");
    ASSERT_EQ(patterns.size(), 1u);
    EXPECT_EQ(patterns[0]["sources"], json::array({"git", "ci"}));
    EXPECT_EQ(store.list_knowledge("local").size(), 1u);
    EXPECT_EQ(store.get_pattern_history("6cee53b66f2d091f").size(), 2u);
  }
  SQLiteOrmatel writer(db_path());
  EXPECT_EQ(writer.list_patterns().size(), 1u);
  writer.close();
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(core::read_file(db_path()), bytes);
}

// What keeps another user from reading the knowledge base is named, as an
// open and a look for the file say it: the folder on the way that it may not
// enter, or the file that it may not read (where SQLite says only "unable to
// open database file").
TEST_F(ReadOnlyTest, WhatAnotherUserMayNotReadIsNamed) {
  fill(db_path());
  const fs::path folder = db_path().parent_path();
  const std::string db = db_path().string();
  const struct {
    const char* name;
    fs::perms folder;
    fs::perms file;
    std::string seen;   // by an open
    bool looked_at;     // the file is seen there (a look says nothing else)
  } cases[] = {
      {"a folder it may not enter", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read,
       fs::perms::owner_read | fs::perms::owner_write,
       "cannot read " + db + ": this user may not enter the folder " + folder.string() + " (Permission denied)",
       false},
      {"a file it may not read", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
       fs::perms::owner_read | fs::perms::owner_write, "cannot read " + db + ": Permission denied", true},
  };
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(db_path(), c.file);
    fs::permissions(folder, c.folder);
    const int code = as_another_user([&] {
      auto said = [&](const std::function<void()>& read) {
        try {
          read();
        } catch (const core::DatabaseError& e) {
          if (e.code() == SQLITE_CANTOPEN && e.what() == c.seen) return true;
          std::fprintf(stderr, "%s\n", e.what());
        }
        return false;
      };
      const bool look =
          c.looked_at ? SQLiteOrmatel::database_at(db_path()) : said([&] { SQLiteOrmatel::database_at(db_path()); });
      const bool open = said([&] { SQLiteOrmatel(db_path(), Access::kReadOnly); });
      const bool open_to_write = said([&] { SQLiteOrmatel(db_path(), Access::kReadWrite); });
      return look && open && open_to_write ? 0 : 2;
    });
    fs::permissions(folder, fs::perms::owner_all);
    if (code == kCannotReach) GTEST_SKIP() << "no other user can reach " << dir_;
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace ormatel
