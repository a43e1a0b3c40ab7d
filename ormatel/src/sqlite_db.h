// A thin RAII layer over SQLite's C API: a connection, a prepared statement and
// the transaction of one changing operation. Every failure becomes
// core::DatabaseError carrying SQLite's primary result code and a message that
// starts with the name of the operation that ran the statement and the
// database file. Values are only ever bound as parameters.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ormatel::sqlite {

// "cannot read <path>: ..." naming what keeps this process from reading the
// file at `path`: the first folder on the way to it that it may not enter,
// or the file itself; "" when neither does (or the file is not there).
std::string read_refusal(const std::string& path);

// One open connection; closing it (the destructor) rolls back an open
// transaction. Not copyable.
class Database {
 public:
  enum class Mode {
    kReadWrite,  // opened, or created when missing
    // An existing file, read and written; never created, so that a file
    // removed meanwhile is an error rather than a new, empty database.
    kReadWriteExisting,
    kReadOnly,   // an existing file, never written
    // An existing file that nobody writes while it is open: read without
    // locks, its -shm and -wal files neither made nor looked for (SQLite's
    // `immutable`). Only for a file in a folder that cannot be written.
    kImmutable,
  };

  // Opens the file at `path` (taken literally, never as a URI), refusing
  // first what check_openable() refuses. Errors name the file `name`, or
  // `path` when `name` is empty (a database made under a temporary name is
  // named by the name it is made for).
  Database(const std::string& path, Mode mode = Mode::kReadWrite, std::string name = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Refuses, with core::DatabaseError (SQLITE_CANTOPEN) naming `path`, what
  // no open may touch: an empty path, and one that leads to something other
  // than a regular file (a folder, a FIFO, a device) or is a link that leads
  // nowhere, or beside which the journal, WAL or WAL index is such a thing,
  // or the WAL or its index is a link. Opens nothing and makes nothing.
  static void check_openable(const std::string& path);

  sqlite3* handle() { return db_; }
  // The database file as errors name it.
  const std::string& path() const { return name_; }
  void set_busy_timeout(int ms);

  // Runs one or more statements that take no parameters (PRAGMAs, the schema).
  void exec(const char* sql);

  bool in_transaction() const;

  // A transaction that spans several operations (BEGIN IMMEDIATE: the write
  // lock is taken up front, waiting out the busy timeout, so a later write in
  // it cannot fail for another writer). The operations run inside it as
  // savepoints; only commit_enclosing() makes them durable.
  void begin_enclosing(std::string_view op);
  void commit_enclosing(std::string_view op);
  // Never throws; does nothing when none is open.
  void rollback_enclosing() noexcept;
  // Throws when an enclosing transaction was opened but SQLite has ended it
  // (it rolls back by itself after a full disk or an I/O error): what runs
  // now would be committed on its own, apart from the rest.
  void check_enclosing(std::string_view op) const;

  // Copies everything the WAL holds into the database file and empties the
  // WAL, so that the file alone holds the database. Throws when it cannot
  // (a full disk, a file-size limit, another connection in the way).
  void checkpoint_whole(std::string_view op);

  // Runs one call into SQLite on this connection, written as
  // call([&] { return sqlite3_step(stmt); }), and gives its result code.
  // Every call whose failure fail() reports runs so: errno is cleared before
  // it and read after it, so that fail() names what the system refused
  // during that very call, never a failure of before.
  template <typename Call>
  int call(Call&& sqlite_call) {
    errno = 0;
    return after_call(sqlite_call());
  }

  // Throws core::DatabaseError(rc & 0xff, "<path>: <SQLite's message>"),
  // with what the operating system said after it when SQLite's words hide it
  // (an I/O error, a full or read-only file system, a lock or an open that
  // the system refused: "database is locked (Input/output error)"). Called
  // at once after the failed call into SQLite, which went through call()
  // wherever the system may be behind its failure.
  [[noreturn]] void fail(int rc) const;

 private:
  // Keeps what the system said during the call that gave `rc`; gives `rc`.
  int after_call(int rc);

  std::string name_;
  sqlite3* db_ = nullptr;
  bool enclosing_ = false;
  int seen_ = 0;  // errno after the last call(): what the system refused during it
  // What the system refused during a call that succeeded all the same:
  // SQLite opens a file read-only where the system refuses it for writing,
  // and says so only at the first write, in a later call.
  int refused_ = 0;
};

// One prepared statement. Not copyable.
class Statement {
 public:
  Statement(Database& db, std::string_view sql, std::string_view op);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameter `index` (1-based): null, text, integer or floating-point.
  // Any other kind is refused with core::TypeError; the record checks happen
  // before this, so that is a programming error.
  void bind(int index, const core::json& value);

  // Runs one step: true with a row ready, false when the statement is done.
  bool step();
  // Runs the statement to its end, ignoring any rows.
  void run();
  // Makes the statement ready to run again; bindings stay until rebound.
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  // The table that column `i` comes from; "" for a value computed by the
  // statement.
  std::string table_name(int i) const;
  // How errors name column `i`: "<file>: table <table>, column <name>",
  // with `row` (the row by its key, ormatel::row_key) before the column when
  // given.
  std::string column_place(int i, std::string_view row = {}) const;
  // The value as SQLite stores it: INTEGER, REAL, TEXT or NULL (a BLOB as text).
  // A text must be one that a record can hold (UTF-8, a lone surrogate in the
  // reader's form allowed): anything else is core::EncodingError naming the
  // operation, the file, the table and the column; or, with `bad_text`, comes
  // back as it is with the offset of its first bad byte there, for a caller
  // that names the row (std::string::npos when the value is sound).
  core::json column(int i, std::size_t* bad_text = nullptr) const;
  // Column `i` as a binary value when it holds a BLOB; nullopt otherwise.
  std::optional<core::json> blob(int i) const;
  // The database file, as given to the connection.
  const std::string& file() const { return db_.path(); }

 private:
  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string op_;
};

// The transaction of one changing operation. begin() opens it before the
// first statement that must see the writes of others (BEGIN IMMEDIATE, which
// waits for the write lock up front), or, inside an open transaction, a
// savepoint of it; commit() ends it, or releases the savepoint into the
// enclosing transaction. Leaving the scope without commit() rolls back
// whatever the operation had run, so a failure part-way leaves nothing behind.
class WriteScope {
 public:
  WriteScope(Database& db, std::string_view op) : db_(db), op_(op) {}
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  void begin();
  void commit();

 private:
  Database& db_;
  std::string op_;
  bool begun_ = false;
  bool nested_ = false;  // a savepoint of an enclosing transaction
  bool done_ = false;
};

}  // namespace ormatel::sqlite
