#include "ormatel/sqlite_ormatel.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_read.h"
#include "core/folders.h"
#include "core/hash.h"
#include "core/printable.h"
#include "core/record.h"
#include "left_log.h"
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

bool patterns_has_repo_count(sqlite::Database& db) {
  sqlite::Statement info(db, "PRAGMA main.table_info(patterns)", "SQLiteOrmatel");
  while (info.step()) {
    for (int i = 0; i < info.column_count(); ++i) {
      if (info.column_name(i) != "name") continue;
      core::json name = info.column(i);
      if (name.is_string() && same_name(name.get_ref<const std::string&>(), "repo_count")) return true;
    }
  }
  return false;
}

std::int64_t count_of(sqlite::Database& db, const char* sql) {
  sqlite::Statement query(db, sql, "SQLiteOrmatel");
  query.step();
  return query.column(0).get<std::int64_t>();
}

// The four tables the file lacks, in schema order. SQLite finds a table
// whatever the case of its name (PATTERNS is patterns), and this looks as
// it does, in the file alone: TEMP holds none of the file's tables.
std::vector<std::string> tables_missing(sqlite::Database& db) {
  sqlite::Statement query(db,
                          "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name COLLATE NOCASE IN "
                          "('patterns', 'knowledge', 'pattern_signals', 'pattern_history')",
                          "SQLiteOrmatel");
  std::vector<std::string> present;
  while (query.step()) present.push_back(query.column(0).get<std::string>());
  std::vector<std::string> missing;
  for (const char* table : kStoreTables) {
    if (std::none_of(present.begin(), present.end(), [&](const std::string& p) { return same_name(p, table); }))
      missing.emplace_back(table);
  }
  return missing;
}

// Whether every table and index of the schema script, and the migrated
// column, is there already (each name in any case, as the script's IF NOT
// EXISTS takes it).
bool schema_complete(sqlite::Database& db) {
  const std::int64_t indexes =
      count_of(db,
               "SELECT COUNT(*) FROM main.sqlite_master WHERE type = 'index' AND name COLLATE NOCASE IN ("
               "'idx_patterns_fingerprint', 'idx_patterns_scope', 'idx_patterns_expired', "
               "'idx_knowledge_fingerprint', 'idx_knowledge_scope', 'idx_pattern_history_pattern')");
  return tables_missing(db).empty() && indexes == 6 && patterns_has_repo_count(db);
}

// Whether this process may write `path`, which need not exist.
bool may_write(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

// Whether this process may write the database `db`, the files beside it and
// its folder, so that a connection of its own may settle and remove them.
bool may_write_beside(const std::string& db) {
  const std::filesystem::path folder = std::filesystem::path(db).parent_path();
  const std::string folder_name = folder.empty() ? "." : folder.string();
  return ::faccessat(AT_FDCWD, folder_name.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
         ::faccessat(AT_FDCWD, db.c_str(), W_OK, AT_EACCESS) == 0 && may_write(db + "-wal") &&
         may_write(db + "-shm");
}

bool nothing_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

// The files SQLite keeps beside a database.
constexpr const char* kBeside[] = {"-wal", "-shm", "-journal"};

// Gives `from` the name `to` where nothing is at `to`: false, `from` left as
// it was, where something is. Throws std::system_error.
bool rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a link, which a taken name refuses,
    // then the hidden name goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    err = errno;
  }
  if (err == EEXIST) return false;
  throw std::system_error(err, std::generic_category(), "cannot give " + to.string() + " its name");
}

// The owner `uid` as the advice names it: "user 'bob'", or "uid 1234"
// where the system has no name for it.
std::string owner_name(uid_t uid) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string("user '") + found->pw_name + "'";
  }
  return "uid " + std::to_string(uid);
}

// What a connection that settles what a writer left beside `db` writes, as
// SQLite does it: the folder (making and removing the files beside the
// database in it), the database, and each file beside it that is there.
// Those this process may not write, each with its owner; the folder where
// it may write them all, or cannot tell.
std::string writers_wanted(const std::filesystem::path& db) {
  const std::string folder = db.has_parent_path() ? db.parent_path().string() : ".";
  struct Wanted {
    std::string path;
    uid_t owner;
  };
  std::vector<Wanted> wanted;
  // `path` where it is there and this process may not use it as `mode`
  // says (any mode, for 0).
  auto want = [&](const std::string& path, int mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (mode == 0 || ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0))
      wanted.push_back({path, st.st_uid});
  };
  want(folder, W_OK | X_OK);
  want(db.string(), W_OK);
  for (const char* beside : kBeside) want(db.string() + beside, W_OK);
  if (wanted.empty()) want(folder, 0);
  if (wanted.empty()) return folder;
  const bool one_owner = std::all_of(wanted.begin(), wanted.end(),
                                     [&](const Wanted& w) { return w.owner == wanted.front().owner; });
  std::vector<std::string> named;
  for (const Wanted& w : wanted) named.push_back(one_owner ? w.path : w.path + " (" + owner_name(w.owner) + ")");
  std::string text = core::spoken_list(named);
  if (one_owner) text += " (" + owner_name(wanted.front().owner) + ")";
  return text;
}

}  // namespace

NeedsWriterError::NeedsWriterError(std::string message, std::filesystem::path file, const std::filesystem::path& db)
    : core::DatabaseError(SQLITE_READONLY, message), file_(std::move(file)), writers_(writers_wanted(db)) {}

void SQLiteOrmatel::check_openable(const std::filesystem::path& db_path) {
  sqlite::Database::check_openable(db_path.string());
}

bool SQLiteOrmatel::database_at(const std::filesystem::path& db_path) {
  try {
    return core::regular_file_at(db_path);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::permission_denied) throw;
    const std::string refused = sqlite::read_refusal(db_path.string());
    if (refused.empty()) throw;
    throw core::DatabaseError(SQLITE_CANTOPEN, refused);
  }
}

SQLiteOrmatel::SQLiteOrmatel(const std::filesystem::path& db_path, Access access) : db_path_(db_path) {
  owner_ = std::this_thread::get_id();
  if (access == Access::kReadOnly) {
    open_read_only();
    return;
  }
  check_openable(db_path_);
  if (db_path_.has_parent_path()) core::make_folders(db_path_.parent_path());
  if (access == Access::kNew) {
    open_aside();
    return;
  }
  // Made by SQLite where it opens, a new database would stay behind, empty
  // or with half its schema, when the open fails part-way; made aside, it
  // is whole or not there. Another store may give it its name first: then
  // that one is opened.
  if (nothing_at(db_path_)) SQLiteOrmatel(db_path_, Access::kNew).publish();
  conn_ = std::make_unique<sqlite::Database>(db_path_.string(), sqlite::Database::Mode::kReadWriteExisting);
  set_up();
}

void SQLiteOrmatel::open_read_only() {
  const std::string path = db_path_.string();
  auto open = [&](sqlite::Database::Mode mode) {
    conn_ = std::make_unique<sqlite::Database>(path, mode);
    conn_->set_busy_timeout(detail::open_seam().busy_timeout_ms);
  };
  // A WAL that a writer cut off left beside the file: a user who may write
  // it and the folder settles it first (a read-only connection would leave
  // it there for every reader that may not); one who may not write the WAL
  // index is told where SQLite could not read past it.
  if (detail::log_left(path)) {
    if (may_write_beside(path)) {
      settle_through_writer();
    } else if (!may_write(path + "-shm") && detail::log_beyond_index(path)) {
      throw_log_beyond_index();
    }
  }
  open(sqlite::Database::Mode::kReadOnly);
  try {
    stand_in_for_missing_tables();
    return;
  } catch (const core::DatabaseError& e) {
    // What the look above could not tell, SQLite has found after its
    // retries.
    if (e.code() == SQLITE_PROTOCOL && !may_write(path + "-shm")) throw_log_beyond_index();
    const int extended = sqlite3_extended_errcode(conn_->handle());
    if (extended == SQLITE_READONLY_RECOVERY || extended == SQLITE_READONLY_ROLLBACK) {
      conn_.reset();
      settle_for_readers(extended);
      open(sqlite::Database::Mode::kReadOnly);
      stand_in_for_missing_tables();
      return;
    }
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
    const std::filesystem::path wal = path + "-wal", shm = path + "-shm";
    const bool no_wal = !std::filesystem::exists(wal, ec) && !ec;
    const bool empty_wal = !no_wal && std::filesystem::file_size(wal, ec) == 0 && !ec &&
                           !std::filesystem::exists(shm, ec) && !ec;
    if (!no_wal && !empty_wal) {
      if (std::filesystem::file_size(wal, ec) > 0 && !ec) {
        // A WAL of its header alone holds no change, committed or not; SQLite
        // still reads nothing past it without its index.
        if (detail::log_header_only(path)) {
          throw NeedsWriterError("cannot read " + path + ": " + path +
                                     "-wal was begun by a writer that was cut off before it wrote any change (it "
                                     "holds its header alone), and reading past it takes a WAL index (" + path +
                                     "-shm) that only a connection that may write the folder can make",
                                 wal, db_path_);
        }
        // Committed rows that only the WAL holds need its index to be read.
        throw NeedsWriterError("cannot read " + path + ": " + path +
                                   "-wal holds committed changes not yet in the file (its writer was cut off), and "
                                   "reading them takes a WAL index (" + path +
                                   "-shm) that only a connection that may write the folder can make",
                               wal, db_path_);
      }
      throw;
    }
    open(sqlite::Database::Mode::kImmutable);
    stand_in_for_missing_tables();
  }
}

void SQLiteOrmatel::stand_in_for_missing_tables() {
  missing_tables_ = tables_missing(*conn_);
  if (missing_tables_.empty()) return;
  // A table the file lacks reads as the empty table that the next write
  // open makes; nothing may be written to the stand-in.
  for (const std::string& table : missing_tables_) conn_->exec(temp_table_statement(table).c_str());
  conn_->exec("PRAGMA query_only=ON");
}

bool SQLiteOrmatel::settle_through_writer() {
  // A connection that may write rebuilds the WAL index from the WAL, or
  // rolls the journal back, as its first read, and as the last connection
  // to close moves what the WAL holds into the file and removes the WAL and
  // its index; none of it changes a committed row. Nothing else is done
  // with it.
  try {
    sqlite::Database writer(db_path_.string(), sqlite::Database::Mode::kReadWriteExisting);
    writer.set_busy_timeout(detail::open_seam().busy_timeout_ms);
    writer.exec("SELECT COUNT(*) FROM sqlite_master");
    return true;
  } catch (const core::DatabaseError& e) {
    if (e.code() != SQLITE_READONLY && e.code() != SQLITE_CANTOPEN && e.code() != SQLITE_PERM &&
        e.code() != SQLITE_AUTH) {
      throw;
    }
  }
  return false;
}

void SQLiteOrmatel::throw_log_beyond_index() const {
  const std::string path = db_path_.string();
  throw NeedsWriterError("cannot read " + path + ": " + path +
                             "-wal was begun by a writer that was cut off, and its WAL index " + path +
                             "-shm does not describe it: a connection that may write both must first set them right",
                         path + "-wal", db_path_);
}

void SQLiteOrmatel::settle_for_readers(int extended) {
  if (settle_through_writer()) return;
  const std::string path = db_path_.string();
  if (extended == SQLITE_READONLY_ROLLBACK) {
    throw NeedsWriterError("cannot read " + path + ": " + path +
                               "-journal beside it (a rollback journal of a write that was cut off, or garbage) "
                               "must first be rolled back by a connection that may write " + path + " and its folder",
                           path + "-journal", db_path_);
  }
  throw NeedsWriterError("cannot read " + path + ": its WAL index " + path +
                             "-shm was left half-written (its writer was cut off) and must first be rebuilt from " +
                             path + "-wal by a connection that may write it",
                         path + "-shm", db_path_);
}

void SQLiteOrmatel::set_up() {
  conn_->set_busy_timeout(detail::open_seam().busy_timeout_ms);
  conn_->exec("PRAGMA journal_mode=WAL");
  conn_->exec("PRAGMA foreign_keys=ON");
  _create_tables();
}

void SQLiteOrmatel::open_aside() {
  const std::filesystem::path folder = db_path_.has_parent_path() ? db_path_.parent_path() : ".";
  // What a killed process left of its own goes first.
  core::remove_stale_temporaries(folder);
  aside_ = core::make_hidden_temporary(db_path_, 0644);
  try {
    conn_ = std::make_unique<sqlite::Database>(aside_->path.string(), sqlite::Database::Mode::kReadWriteExisting,
                                               db_path_.string());
    set_up();
  } catch (...) {
    discard_aside();
    throw;
  }
}

void SQLiteOrmatel::discard_aside() noexcept {
  conn_.reset();
  if (!aside_) return;
  for (const char* suffix : kBeside) ::unlink((aside_->path.string() + suffix).c_str());
  ::unlink(aside_->path.c_str());
  ::close(aside_->fd);
  aside_.reset();
}

bool SQLiteOrmatel::publish() {
  const char* op = "publish";
  sqlite::Database& db = conn(op);
  if (!aside_) throw core::DatabaseError(SQLITE_MISUSE, std::string(op) + ": " + db_path_.string() + " was not made aside");
  try {
    db.checkpoint_whole(op);
    // The last connection removes the WAL and its index as it closes.
    conn_.reset();
    const std::string made = aside_->path.string();
    std::error_code ec;
    const std::uintmax_t wal = std::filesystem::exists(made + "-wal", ec) ? std::filesystem::file_size(made + "-wal", ec) : 0;
    if (ec || wal != 0) {
      throw core::DatabaseError(SQLITE_IOERR, db_path_.string() + ": the new database could not be made whole (its WAL stays)");
    }
    for (const char* suffix : kBeside) ::unlink((made + suffix).c_str());
    if (detail::open_seam().before_name) detail::open_seam().before_name();
    if (!rename_unless_taken(aside_->path, db_path_)) {
      discard_aside();
      return false;
    }
  } catch (...) {
    discard_aside();
    throw;
  }
  ::close(aside_->fd);
  aside_.reset();
  return true;
}

SQLiteOrmatel::~SQLiteOrmatel() { discard_aside(); }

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

Record SQLiteOrmatel::_row_to_dict(sqlite::Statement& row) { return detail::RowReader(row).read(); }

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
  // Rolls back anything uncommitted; nothing at all when already closed.
  // Made aside and not published, the database goes too.
  discard_aside();
}

std::optional<Record> SQLiteOrmatel::first_record(const char* op, const std::string& sql,
                                                  const std::vector<core::json>& params) {
  sqlite::Database& db = conn(op);
  sqlite::Statement query(db, sql, op);
  for (std::size_t i = 0; i < params.size(); ++i) query.bind(static_cast<int>(i + 1), params[i]);
  if (!query.step()) return std::nullopt;
  return _row_to_dict(query);
}

Records SQLiteOrmatel::all_records(const char* op, const std::string& sql, const std::vector<core::json>& params) {
  sqlite::Database& db = conn(op);
  sqlite::Statement query(db, sql, op);
  for (std::size_t i = 0; i < params.size(); ++i) query.bind(static_cast<int>(i + 1), params[i]);
  Records records;
  const detail::RowReader reader(query);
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
