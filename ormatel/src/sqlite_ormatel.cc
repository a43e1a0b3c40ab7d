#include "ormatel/sqlite_ormatel.h"

#include <sqlite3.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/hash.h"
#include "schema.h"
#include "sqlite_db.h"

namespace ormatel {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The JSON columns that come back decoded when they hold text.
constexpr const char* kDecodedColumns[] = {"sources", "metrics", "details"};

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

}  // namespace

SQLiteOrmatel::SQLiteOrmatel(const std::filesystem::path& db_path) : db_path_(db_path) {
  if (db_path_.has_parent_path()) std::filesystem::create_directories(db_path_.parent_path());
  conn_ = std::make_unique<sqlite::Database>(db_path_.string(), "SQLiteOrmatel");
  owner_ = std::this_thread::get_id();
  conn_->set_busy_timeout(kBusyTimeoutMs);
  conn_->exec("PRAGMA journal_mode=WAL", "SQLiteOrmatel");
  conn_->exec("PRAGMA foreign_keys=ON", "SQLiteOrmatel");
  _create_tables();
}

SQLiteOrmatel::~SQLiteOrmatel() = default;

void SQLiteOrmatel::_create_tables() {
  sqlite::Database& db = *conn_;
  if (db.in_transaction()) db.exec("COMMIT", "SQLiteOrmatel");
  db.exec(kSchemaScript, "SQLiteOrmatel");
  // Added only where it is missing: swallowing the refusal of a duplicate column
  // would also swallow a busy, read-only or full database, which would then open
  // without the column and fail every later write.
  if (!patterns_has_repo_count(db)) db.exec(kRepoCountMigration, "SQLiteOrmatel");
  if (db.in_transaction()) db.exec("COMMIT", "SQLiteOrmatel");
}

std::string SQLiteOrmatel::_content_hash(const core::json& data) {
  if (!data.is_object())
    throw core::TypeError(std::string("_content_hash: data must be a map, not ") + data.type_name());
  return core::content_hash16(data);
}

std::string SQLiteOrmatel::_now() { return core::now_text(); }

Record SQLiteOrmatel::_row_to_dict(sqlite::Statement& row) {
  Record record = core::json::object();
  for (int i = 0; i < row.column_count(); ++i) record[row.column_name(i)] = row.column(i);
  for (const char* key : kDecodedColumns) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string()) *it = core::parse_json(it->get_ref<const std::string&>(), key);
  }
  return record;
}

void SQLiteOrmatel::_log_history(const char* op, const core::json& pattern_id, const std::string& action,
                                 const core::json& details) {
  if (!pattern_id.is_string())
    throw core::TypeError(std::string(op) + ": a history entry needs a text pattern_id, not " +
                          pattern_id.type_name());
  if (!details.is_object() && !details.is_null())
    throw core::TypeError(std::string(op) + ": history details must be a map or null, not " + details.type_name());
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

std::optional<Record> SQLiteOrmatel::first_record(const char* op, const std::string& sql,
                                                  const std::vector<core::json>& params) {
  sqlite::Statement query(conn(op), sql, op);
  for (std::size_t i = 0; i < params.size(); ++i) query.bind(static_cast<int>(i + 1), params[i]);
  if (!query.step()) return std::nullopt;
  return _row_to_dict(query);
}

Records SQLiteOrmatel::all_records(const char* op, const std::string& sql, const std::vector<core::json>& params,
                                   bool decode) {
  sqlite::Statement query(conn(op), sql, op);
  for (std::size_t i = 0; i < params.size(); ++i) query.bind(static_cast<int>(i + 1), params[i]);
  Records records;
  while (query.step()) {
    if (decode) {
      records.push_back(_row_to_dict(query));
    } else {
      Record plain = core::json::object();
      for (int i = 0; i < query.column_count(); ++i) plain[query.column_name(i)] = query.column(i);
      records.push_back(std::move(plain));
    }
  }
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
