#include "ormatel/sqlite_ormatel.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/hash.h"
#include "core/record.h"
#include "open_seam.h"
#include "row_reader.h"
#include "schema.h"
#include "sqlite_db.h"

namespace ormatel {

namespace detail {

OpenSeam& open_seam() {
  static OpenSeam seam;
  return seam;
}

}  // namespace detail

namespace {

// Column names compare without regard to ASCII case, as SQLite compares them.
bool patterns_has_repo_count(sqlite::Database& db) {
  sqlite::Statement info(db, "PRAGMA table_info(patterns)", "SQLiteOrmatel");
  while (info.step()) {
    for (int i = 0; i < info.column_count(); ++i) {
      if (info.column_name(i) != "name") continue;
      core::json name = info.column(i);
      if (name.is_string() && sqlite3_stricmp(name.get_ref<const std::string&>().c_str(), "repo_count") == 0)
        return true;
    }
  }
  return false;
}

std::int64_t count_of(sqlite::Database& db, const char* sql) {
  sqlite::Statement query(db, sql, "SQLiteOrmatel");
  query.step();
  return query.column(0).get<std::int64_t>();
}

// How many of the four tables the file holds.
std::int64_t store_tables(sqlite::Database& db) {
  return count_of(db,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                  "name IN ('patterns', 'knowledge', 'pattern_signals', 'pattern_history')");
}

// Whether every table and index of the schema script, and the migrated
// column, is there already.
bool schema_complete(sqlite::Database& db) {
  const std::int64_t indexes = count_of(db,
                                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ("
                                        "'idx_patterns_fingerprint', 'idx_patterns_scope', 'idx_patterns_expired', "
                                        "'idx_knowledge_fingerprint', 'idx_knowledge_scope', "
                                        "'idx_pattern_history_pattern')");
  return store_tables(db) == 4 && indexes == 6 && patterns_has_repo_count(db);
}

bool nothing_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

// Rows in every table of the file, the store's own and any other.
std::int64_t stored_rows(sqlite::Database& db) {
  std::vector<std::string> tables;
  {
    sqlite::Statement query(db, "SELECT name FROM sqlite_master WHERE type = 'table'", "SQLiteOrmatel");
    while (query.step()) tables.push_back(query.column(0).get<std::string>());
  }
  std::int64_t rows = 0;
  for (const std::string& table : tables) {
    std::string quoted;
    for (const char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    rows += count_of(db, ("SELECT COUNT(*) FROM \"" + quoted + "\"").c_str());
  }
  return rows;
}

// Removes what is at each path when it is a regular file, not following links.
void remove_files(const std::vector<std::filesystem::path>& paths) noexcept {
  for (const std::filesystem::path& path : paths) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular)
      std::filesystem::remove(path, ec);
  }
}

}  // namespace

SQLiteOrmatel::SQLiteOrmatel(const std::filesystem::path& db_path, Access access) : db_path_(db_path) {
  owner_ = std::this_thread::get_id();
  if (access == Access::kReadOnly) {
    open_read_only();
    return;
  }
  if (db_path_.has_parent_path()) std::filesystem::create_directories(db_path_.parent_path());
  make_file();
  if (detail::open_seam().between_look_and_open) detail::open_seam().between_look_and_open();
  try {
    conn_ = std::make_unique<sqlite::Database>(db_path_.string());
    conn_->set_busy_timeout(detail::open_seam().busy_timeout_ms);
    conn_->exec("PRAGMA journal_mode=WAL");
    conn_->exec("PRAGMA foreign_keys=ON");
    _create_tables();
  } catch (...) {
    // Made part-way (a full disk, a file-size limit), the file would hold
    // no store, or half its schema.
    close_and_remove_if_new();
    throw;
  }
}

void SQLiteOrmatel::make_file() {
  // Made here, where nothing may be there, rather than by SQLite, which
  // opens whatever it finds: between a look and SQLite's open, another store
  // may make the file, and a failed open must not take that one away.
  const int fd = ::open(db_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;  // something is there, or SQLite's open says why nothing can be
  struct stat made {};
  const bool known = ::fstat(fd, &made) == 0;
  ::close(fd);
  if (!known) return;
  made_ = FileId{static_cast<std::uint64_t>(made.st_dev), static_cast<std::uint64_t>(made.st_ino)};
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path file = db_path_.string() + suffix;
    if (nothing_at(file)) made_beside_.push_back(std::move(file));
  }
}

SQLiteOrmatel::~SQLiteOrmatel() = default;

void SQLiteOrmatel::open_read_only() {
  conn_ = std::make_unique<sqlite::Database>(db_path_.string(), sqlite::Database::Mode::kReadOnly);
  conn_->set_busy_timeout(detail::open_seam().busy_timeout_ms);
  try {
    no_tables_ = store_tables(*conn_) == 0;
  } catch (const core::DatabaseError& e) {
    // SQLite reads a WAL database through the -wal and -shm files beside it,
    // and makes them on first read when they are missing; in a folder this
    // user cannot write it cannot, and refuses the read. Where no -wal file
    // holds anything, and no -shm file shows a connection that may write
    // one, nobody has the database open and its file holds all of it: it is
    // read as it stands. (Where someone does, both files are there and the
    // plain read above succeeds.)
    if (e.code() != SQLITE_READONLY && e.code() != SQLITE_CANTOPEN) throw;
    const std::filesystem::path folder = db_path_.has_parent_path() ? db_path_.parent_path() : ".";
    if (::access(folder.c_str(), W_OK) == 0) throw;
    std::error_code ec;
    const std::filesystem::path wal = db_path_.string() + "-wal", shm = db_path_.string() + "-shm";
    const bool no_wal = !std::filesystem::exists(wal, ec) && !ec;
    const bool empty_wal = !no_wal && std::filesystem::file_size(wal, ec) == 0 && !ec &&
                           !std::filesystem::exists(shm, ec) && !ec;
    if (!no_wal && !empty_wal) throw;
    conn_ = std::make_unique<sqlite::Database>(db_path_.string(), sqlite::Database::Mode::kImmutable);
    no_tables_ = store_tables(*conn_) == 0;
  }
}

void SQLiteOrmatel::_create_tables() {
  sqlite::Database& db = *conn_;
  // Most opens find everything in place and take no write lock.
  if (schema_complete(db)) return;
  // Otherwise the look and the creation are one write transaction, so that
  // two stores opening a new file at once take turns instead of failing.
  sqlite::WriteScope txn(db, "SQLiteOrmatel");
  txn.begin();
  db.exec(kSchemaScript);
  // Added only where it is missing: swallowing the refusal of a duplicate column
  // would also swallow a busy, read-only or full database, which would then open
  // without the column and fail every later write.
  if (!patterns_has_repo_count(db)) db.exec(kRepoCountMigration);
  txn.commit();
}

SQLiteOrmatel::Transaction::Transaction(SQLiteOrmatel& store, std::string op) : store_(store), op_(std::move(op)) {
  store_.conn(op_.c_str()).begin_enclosing(op_);
}

SQLiteOrmatel::Transaction::~Transaction() {
  // A closed store has rolled it back already.
  if (open_ && store_.conn_) store_.conn_->rollback_enclosing();
}

void SQLiteOrmatel::Transaction::commit() {
  store_.conn(op_.c_str()).commit_enclosing(op_);
  open_ = false;
}

std::string SQLiteOrmatel::_content_hash(const core::json& data) {
  core::as_map(data, "_content_hash: data");
  return core::content_hash16(data);
}

std::string SQLiteOrmatel::_now() { return core::now_text(); }

Record SQLiteOrmatel::_row_to_dict(sqlite::Statement& row) { return detail::RowReader(row, /*decode=*/true).read(); }

void SQLiteOrmatel::_log_history(const char* op, const core::json& pattern_id, const std::string& action,
                                 const core::json& details) {
  if (!pattern_id.is_string())
    throw core::TypeError(std::string(op) + ": a history entry needs a text pattern_id, not " +
                          pattern_id.type_name());
  if (!details.is_object() && !details.is_null())
    throw core::wrong_kind(std::string(op) + ": history details", "a map or null", details);
  core::json stored = details.is_object() && !details.empty() ? core::json(core::to_store(details)) : core::json();
  std::string timestamp = _now();
  sqlite::Statement insert(conn(op),
                           "INSERT INTO pattern_history (pattern_id, action, details, timestamp) VALUES (?, ?, ?, ?)",
                           op);
  insert.bind(1, pattern_id);
  insert.bind(2, action);
  insert.bind(3, stored);
  insert.bind(4, timestamp);
  insert.run();
}

void SQLiteOrmatel::check_thread(const char* op) const {
  if (std::this_thread::get_id() != owner_)
    throw core::DatabaseError(SQLITE_MISUSE, std::string(op) +
                                                 ": the store was opened on another thread and may be used only there");
}

sqlite::Database& SQLiteOrmatel::conn(const char* op) {
  check_thread(op);
  if (!conn_) throw core::DatabaseError(SQLITE_MISUSE, std::string(op) + ": the store is closed");
  return *conn_;
}

void SQLiteOrmatel::close() {
  check_thread("close");
  conn_.reset();  // rolls back anything uncommitted; nothing at all when already closed
}

bool SQLiteOrmatel::close_and_remove_if_new() noexcept {
  if (std::this_thread::get_id() != owner_) return false;
  bool unused = made_.has_value();
  if (unused && conn_) {
    try {
      conn_->rollback_enclosing();
      // A store that holds the write lock is using the file; under the
      // lock, no other store commits a row meanwhile.
      conn_->set_busy_timeout(0);
      conn_->exec("BEGIN IMMEDIATE");
      unused = stored_rows(*conn_) == 0;
    } catch (...) {
      unused = false;
    }
  } else if (unused) {
    // No connection to look with (the open failed before one, or the store
    // is closed): a store that wrote to the file made it longer.
    std::error_code ec;
    unused = std::filesystem::file_size(db_path_, ec) == 0 && !ec;
  }
  conn_.reset();  // the last connection takes the WAL and its index with it
  if (!unused) return false;
  // Another store may have put a file of its own at the path.
  struct stat now {};
  if (::lstat(db_path_.c_str(), &now) != 0 || static_cast<std::uint64_t>(now.st_dev) != made_->device ||
      static_cast<std::uint64_t>(now.st_ino) != made_->inode) {
    return false;
  }
  // Another connection that has it open keeps the WAL index.
  if (!nothing_at(db_path_.string() + "-shm") || !nothing_at(db_path_.string() + "-wal")) return false;
  std::vector<std::filesystem::path> files = made_beside_;
  files.push_back(db_path_);
  remove_files(files);
  return true;
}

std::optional<Record> SQLiteOrmatel::first_record(const char* op, const std::string& sql,
                                                  const std::vector<core::json>& params) {
  sqlite::Database& db = conn(op);
  if (no_tables_) return std::nullopt;
  sqlite::Statement query(db, sql, op);
  for (std::size_t i = 0; i < params.size(); ++i) query.bind(static_cast<int>(i + 1), params[i]);
  if (!query.step()) return std::nullopt;
  return _row_to_dict(query);
}

Records SQLiteOrmatel::all_records(const char* op, const std::string& sql, const std::vector<core::json>& params,
                                   bool decode) {
  sqlite::Database& db = conn(op);
  if (no_tables_) return {};
  sqlite::Statement query(db, sql, op);
  for (std::size_t i = 0; i < params.size(); ++i) query.bind(static_cast<int>(i + 1), params[i]);
  Records records;
  const detail::RowReader reader(query, decode);
  while (query.step()) records.push_back(reader.read());
  return records;
}

void SQLiteOrmatel::link_signals(const char* op, const std::string& pattern_id, const core::json& signal_refs,
                                 const std::string& observed_at) {
  sqlite::Statement insert(conn(op),
                           "INSERT OR IGNORE INTO pattern_signals (pattern_id, signal_ref, observed_at) "
                           "VALUES (?, ?, ?)",
                           op);
  for (const auto& ref : signal_refs) {
    // A null reference has nothing to link (and the NOT NULL column would drop it anyway).
    if (ref.is_null()) continue;
    insert.bind(1, pattern_id);
    insert.bind(2, ref);
    insert.bind(3, observed_at);
    insert.run();
    insert.reset();
  }
}

}  // namespace ormatel
