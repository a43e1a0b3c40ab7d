#include "sqlite_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/utf8.h"

namespace ormatel::sqlite {

namespace {

// SQLite as built here reads a name starting with "file:" as a URI (which may
// switch the file, its mode or its VFS) and ":memory:" as no file at all. A
// store path is always a file, so such names are made explicitly relative.
std::string literal_path(const std::string& path) {
  if (path.rfind("file:", 0) == 0 || path == ":memory:") return "./" + path;
  return path;
}

// The URI that opens `path` immutable; every byte of the path that a URI
// could read otherwise (?, #, %, ...) is escaped.
std::string immutable_uri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : std::filesystem::absolute(path).string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  return uri + "?immutable=1";
}

constexpr const char* kOpSavepoint = "store_operation";

bool refused_to(const char* path, int mode) {
  return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM);
}

// Whether the system's error `os_error` says what is wrong with a file or
// the system, which SQLite's words for it do not: never a lock that another
// connection holds (EAGAIN), nor a file that is not there (ENOENT, as SQLite
// looks for a journal).
bool telling(int os_error) {
  return os_error == EFBIG || os_error == ENOSPC || os_error == EDQUOT || os_error == EROFS || os_error == EACCES ||
         os_error == EPERM || os_error == EIO || os_error == ENOLCK;
}

// The system's error behind `rc` on `db` as " (reason)", or "" where it would
// not help: "disk I/O error" alone does not tell a full disk from a
// read-only one, nor a failing read from either; "database is locked",
// "locking protocol" or "attempt to write a readonly database" do not tell
// a lock or an open that the system refused from another connection's turn;
// and "database disk image is malformed" does not tell a read that failed
// in the middle of a query from a damaged file. SQLite keeps the system's
// error (sqlite3_system_errno) only where it records an I/O error or a file
// it could not open, and keeps it until the next such error: for any other
// result it is stale, and what the system refused during the failed call
// (`seen`, Database::call) is taken instead, or for a write refused as
// read-only what it refused when SQLite fell back to reading (`refused`).
// Only with the results that a file or a lock can cause, and for a damaged
// file only a read that failed: a constraint that fails, or a damaged file
// read, in a call that also met a refused open stays SQLite's words alone.
std::string system_reason(sqlite3* db, int rc, int seen, int refused) {
  const int primary = rc & 0xff;
  int os_error = 0;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    if (seen == EIO) os_error = seen;
  } else if (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN ||
             primary == SQLITE_READONLY || primary == SQLITE_BUSY || primary == SQLITE_PROTOCOL ||
             primary == SQLITE_PERM) {
    if ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && db != nullptr) os_error = sqlite3_system_errno(db);
    if (os_error == 0) os_error = seen;
    if (!telling(os_error) && primary == SQLITE_READONLY) os_error = refused;
  }
  if (!telling(os_error)) return {};
  return " (" + std::generic_category().message(os_error) + ")";
}

}  // namespace

std::string read_refusal(const std::string& path) {
  // SQLite says only "unable to open database file".
  std::filesystem::path folder;
  const std::filesystem::path file(path);
  for (const std::filesystem::path& part : file.parent_path()) {
    folder /= part;
    const int err = refused_to(folder.c_str(), X_OK) ? errno : 0;
    if (err != 0) {
      return "cannot read " + path + ": this user may not enter the folder " + folder.string() + " (" +
             std::generic_category().message(err) + ")";
    }
  }
  if (refused_to(path.c_str(), R_OK)) return "cannot read " + path + ": " + std::generic_category().message(errno);
  return {};
}

void Database::check_openable(const std::string& path) {
  // SQLite opens "" as a private temporary database that vanishes on close:
  // every write would seem to succeed and be lost.
  if (path.empty()) {
    throw core::DatabaseError(SQLITE_CANTOPEN, "cannot open database '': an empty path names no file");
  }
  // SQLite opens what it finds at the path, and beside it the rollback
  // journal (to see whether it is hot), the WAL and its index: a FIFO would
  // block the open (or the first read) for ever and a device would be read
  // as a database. So each is opened only as a regular file, or not there. A
  // path that cannot even be looked at is left to SQLite's own error. SQLite
  // follows a link at the path, also one that leads nowhere (where it would
  // make a new database), and keeps the side files beside the file that the
  // link leads to, so they are looked for there. It follows no link at the
  // WAL or its index, and says only "unable to open database file".
  std::string beside = path;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string file = beside + suffix;
    auto refuse = [&](const std::string& what) {
      throw core::DatabaseError(SQLITE_CANTOPEN, "cannot open database '" + path + "': " +
                                                     (*suffix == '\0' ? std::string("it") : file) + " is " + what);
    };
    std::error_code ec;
    try {
      if (core::regular_file_at(file)) {
        const bool link = std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec));
        if (*suffix == '\0' && link) {
          std::filesystem::path target = std::filesystem::canonical(file, ec);
          if (!ec) beside = target.string();
        } else if (link && (std::string_view(suffix) == "-wal" || std::string_view(suffix) == "-shm")) {
          refuse("a link to '" + std::filesystem::read_symlink(file, ec).string() +
                 "', which SQLite does not follow beside a database");
        }
      } else if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
        refuse("a link to '" + std::filesystem::read_symlink(file, ec).string() + "', which does not exist");
      }
    } catch (const core::NotRegularFileError& e) {
      refuse(std::string(e.kind()) + ", not a regular file");
    } catch (const std::system_error&) {
    }
  }
}

Database::Database(const std::string& path, Mode mode, std::string name)
    : name_(name.empty() ? path : std::move(name)) {
  check_openable(path);
  std::string opened = literal_path(path);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (mode == Mode::kReadWriteExisting) flags = SQLITE_OPEN_READWRITE;
  if (mode == Mode::kReadOnly) flags = SQLITE_OPEN_READONLY;
  if (mode == Mode::kImmutable) {
    opened = immutable_uri(path);
    flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
  }
  int rc = call([&] { return sqlite3_open_v2(opened.c_str(), &db_, flags, nullptr); });
  if (rc != SQLITE_OK) {
    std::string message = "cannot open database '" + name_ + "': " +
                          (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)) +
                          system_reason(db_, rc, seen_, refused_);
    sqlite3_close(db_);
    db_ = nullptr;
    if ((rc & 0xff) == SQLITE_CANTOPEN && name_ == path) {
      if (std::string refused = read_refusal(path); !refused.empty()) message = std::move(refused);
    }
    throw core::DatabaseError(rc & 0xff, message);
  }
}

int Database::after_call(int rc) {
  seen_ = errno;
  if ((rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) && telling(seen_)) refused_ = seen_;
  return rc;
}

void Database::fail(int rc) const {
  std::string message = name_;
  message += ": ";
  message += db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  message += system_reason(db_, rc, seen_, refused_);
  throw core::DatabaseError(rc & 0xff, message);
}

Database::~Database() {
  // Statements are finalized by their owners before this runs; close_v2 rolls
  // back an open transaction and never leaves the handle behind.
  sqlite3_close_v2(db_);
}

void Database::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

void Database::exec(const char* sql) {
  int rc = call([&] { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); });
  if (rc != SQLITE_OK) fail(rc);
}

bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Database::begin_enclosing(std::string_view op) {
  if (in_transaction()) {
    throw core::DatabaseError(SQLITE_MISUSE, std::string(op) + ": " + name_ + ": a transaction is open already");
  }
  exec("BEGIN IMMEDIATE");
  enclosing_ = true;
}

void Database::check_enclosing(std::string_view op) const {
  if (enclosing_ && !in_transaction()) {
    throw core::DatabaseError(SQLITE_ABORT, std::string(op) + ": " + name_ +
                                                ": the transaction was rolled back by an earlier failure");
  }
}

void Database::checkpoint_whole(std::string_view op) {
  if (in_transaction()) {
    throw core::DatabaseError(SQLITE_MISUSE, std::string(op) + ": " + name_ + ": a transaction is open");
  }
  const int rc =
      call([&] { return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); });
  if (rc != SQLITE_OK) fail(rc);
}

void Database::commit_enclosing(std::string_view op) {
  check_enclosing(op);
  exec("COMMIT");
  enclosing_ = false;
}

void Database::rollback_enclosing() noexcept {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  enclosing_ = false;
}

Statement::Statement(Database& db, std::string_view sql, std::string_view op) : db_(db), op_(op) {
  int rc = db_.call(
      [&] { return sqlite3_prepare_v2(db_.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr); });
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    db_.fail(rc);
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, const core::json& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case core::json::value_t::null:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case core::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case core::json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt_, index, value.get<std::int64_t>());
      break;
    case core::json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw core::TypeError(op_ + ": integer " + std::to_string(u) + " is too large to store");
      rc = sqlite3_bind_int64(stmt_, index, static_cast<std::int64_t>(u));
      break;
    }
    case core::json::value_t::number_float:
      rc = sqlite3_bind_double(stmt_, index, value.get<double>());
      break;
    default:
      throw core::TypeError(op_ + ": a " + value.type_name() + " value cannot be stored in a column");
  }
  if (rc != SQLITE_OK) db_.fail(rc);
}

bool Statement::step() {
  int rc = db_.call([&] { return sqlite3_step(stmt_); });
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const { return sqlite3_column_name(stmt_, i); }

std::string Statement::table_name(int i) const {
  const char* table = sqlite3_column_table_name(stmt_, i);
  return table != nullptr ? table : "";
}

std::string Statement::column_place(int i, std::string_view row) const {
  std::string place = db_.path() + ": ";
  if (const std::string table = table_name(i); !table.empty()) place += "table " + table + ", ";
  if (!row.empty()) {
    place += row;
    place += ", ";
  }
  return place + "column " + column_name(i);
}

core::json Statement::column(int i, std::size_t* bad_text) const {
  if (bad_text != nullptr) *bad_text = std::string::npos;
  std::string text;
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      text.assign(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
      break;
    }
    default: {  // BLOB: the store never writes one
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      text.assign(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
  }
  // SQLite keeps whatever bytes a writer gave it. Refused here, such a text
  // is named where it lies; let through, it would fail later in whatever
  // writes it out, far from the row it came from.
  if (const std::size_t bad = core::record_text_error_offset(text); bad != std::string::npos) {
    if (bad_text != nullptr) {
      *bad_text = bad;
      return text;
    }
    throw core::EncodingError(column_place(i) + ": text is not valid UTF-8 at offset " + std::to_string(bad));
  }
  return text;
}

std::optional<core::json> Statement::blob(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_BLOB) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  std::vector<std::uint8_t> bytes;
  if (p != nullptr) bytes.assign(p, p + sqlite3_column_bytes(stmt_, i));
  return core::json::binary(std::move(bytes));
}

WriteScope::~WriteScope() {
  if (!begun_ || done_ || !db_.in_transaction()) return;
  if (nested_) {
    const std::string undo = std::string("ROLLBACK TO ") + kOpSavepoint + "; RELEASE " + kOpSavepoint;
    sqlite3_exec(db_.handle(), undo.c_str(), nullptr, nullptr, nullptr);
  } else {
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void WriteScope::begin() {
  db_.check_enclosing(op_);
  nested_ = db_.in_transaction();
  db_.exec(nested_ ? (std::string("SAVEPOINT ") + kOpSavepoint).c_str() : "BEGIN IMMEDIATE");
  begun_ = true;
}

void WriteScope::commit() {
  if (begun_) {
    db_.check_enclosing(op_);
    db_.exec(nested_ ? (std::string("RELEASE ") + kOpSavepoint).c_str() : "COMMIT");
  }
  done_ = true;
}

}  // namespace ormatel::sqlite
