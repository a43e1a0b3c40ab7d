// SQLiteOrmatel: the knowledge base store kept in one SQLite database file
// (phase4/knowledge.db). The object owns one connection from its constructor to
// close(); only the thread that constructed it may call it (any other thread
// gets core::DatabaseError), and nothing is cached, so several stores may be
// open on the same file, in one process or several: each changing operation
// is one write transaction of its own (its look-ups included), or a part of
// the Transaction that encloses it. Not copyable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/folders.h"
#include "core/json.h"
#include "ormatel/ormatel_base.h"

namespace ormatel {

namespace sqlite {
class Database;
class Statement;
}  // namespace sqlite

// A knowledge base that cannot be read until a connection that may write
// settles what a killed writer left (SQLITE_READONLY): a WAL index to
// rebuild from the WAL, a WAL that its index does not describe, or a
// rollback journal beside the file. The message
// names the file that holds it; `file()` is that file.
class NeedsWriterError : public core::DatabaseError {
 public:
  // Looks at the folder of the database `db`, at `db` and at the files
  // SQLite keeps beside it, for writers().
  NeedsWriterError(std::string message, std::filesystem::path file, const std::filesystem::path& db);
  const std::filesystem::path& file() const { return file_; }
  // What a connection that settles it must be able to write and this
  // process may not, each as its owner, as the file system names it:
  // "DIR/phase4 and DIR/phase4/knowledge.db-wal (user 'bob')", or
  // "DIR/phase4 (user 'alice') and DIR/phase4/knowledge.db (uid 1234)"; the
  // folder and its owner where this process may write them all.
  const std::string& writers() const { return writers_; }

 private:
  std::filesystem::path file_;
  std::string writers_;
};

class SQLiteOrmatel final : public OrmatelBase {
 public:
  enum class Access {
    // Opens the database, switches it to WAL with enforced foreign keys and
    // brings the schema up to date (taking the write lock only when
    // something is missing). Where nothing is at the path yet, the database
    // is first made whole aside (kNew, published at once), so that an open
    // that fails part-way (a full disk, a file-size limit) leaves nothing at
    // the path or beside it; where another store gives it its name first,
    // that one is opened.
    kReadWrite,
    // Opens an existing database for reading only, as it is: no folder, no
    // schema step, nothing written, so a reader needs no write permission
    // on the file or its folder. A table of the store that the file lacks
    // reads as the empty table a kReadWrite open would make (a file with
    // none reads as an empty store; missing_tables() names them); changing
    // operations fail. What a killed writer left (a WAL, a WAL index to
    // rebuild, a rollback journal beside the file) a connection that may
    // write settles first, where this user may write the file and its
    // folder, which changes no committed row; where it may not, and nothing
    // can be read until it is settled, NeedsWriterError says so.
    kReadOnly,
    // Makes a new database under a hidden name beside the path (the
    // pattern of core::make_hidden_temporary), with the whole schema, and
    // gives it the path's name only at publish(): until then nobody else
    // sees it. Closed or destroyed before, it leaves nothing behind; what a
    // killed process left of one goes with the next such store, or file
    // written, in that folder.
    kNew,
  };

  // Opens the store with a 5 s busy wait. Throws core::NotAFolderError (a
  // name on the way to the file that is no folder), std::system_error (a
  // folder or database that cannot be made) or core::DatabaseError. A path that no open may take (a
  // FIFO, a folder, a link that leads nowhere, ...; check_openable()) is
  // refused before anything is made.
  explicit SQLiteOrmatel(const std::filesystem::path& db_path, Access access = Access::kReadWrite);
  ~SQLiteOrmatel() override;

  SQLiteOrmatel(const SQLiteOrmatel&) = delete;
  SQLiteOrmatel& operator=(const SQLiteOrmatel&) = delete;

  // Throws core::DatabaseError (SQLITE_CANTOPEN), as every open does before
  // SQLite touches anything, when nothing may open `db_path`: a FIFO, a
  // device, a folder or a link that leads nowhere at it, such a thing at its
  // journal, WAL or WAL index, or a link at those two. Opens and makes
  // nothing.
  static void check_openable(const std::filesystem::path& db_path);

  // Whether a database file is at `db_path` for a kReadOnly open, as
  // core::regular_file_at tells; where this user may not look (a folder on
  // the way it may not enter), throws core::DatabaseError (SQLITE_CANTOPEN)
  // naming that folder, as an open would.
  static bool database_at(const std::filesystem::path& db_path);

  const std::filesystem::path& db_path() const { return db_path_; }

  // Every changing operation commits once at its end; a failure rolls back
  // whatever the operation had run, so no half operation can be committed by a
  // later call. Reads never commit.
  std::string create_pattern(const core::json& pattern) override;
  std::optional<Record> get_pattern(const std::string& pattern_id) override;
  std::optional<Record> get_pattern_by_fingerprint(const std::string& fingerprint,
                                                   const std::optional<std::string>& scope) override;
  void update_pattern(const std::string& pattern_id, const core::json& updates) override;
  void increment_pattern(const std::string& pattern_id, const core::json& signal_refs,
                         const std::string& observed_at) override;
  Records list_patterns(const std::optional<std::string>& scope = std::nullopt,
                        const std::optional<std::string>& confidence_tier = std::nullopt,
                        std::optional<std::int64_t> min_occurrences = std::nullopt) override;
  std::string create_knowledge(const core::json& knowledge) override;
  std::optional<Record> get_knowledge(const std::string& knowledge_id) override;
  std::optional<Record> get_knowledge_by_fingerprint(const std::string& fingerprint,
                                                     const std::string& scope) override;
  Records list_knowledge(const std::optional<std::string>& scope = std::nullopt) override;
  Records get_pattern_signals(const std::string& pattern_id) override;
  Records get_pattern_history(const std::string& pattern_id) override;
  Records get_decayed_patterns(std::int64_t decay_window_days) override;
  void expire_pattern(const std::string& pattern_id) override;

  // This store's default: an omitted scope matches patterns of every scope.
  std::optional<Record> get_pattern_by_fingerprint(const std::string& fingerprint) override;
  using OrmatelBase::get_decayed_patterns;
  using OrmatelBase::get_knowledge_by_fingerprint;

  // Closes the connection without committing (a store made aside and not
  // published goes with it). A second close does nothing.
  void close();

  // Opened kReadOnly: the store's tables (patterns, knowledge,
  // pattern_signals, pattern_history) that the file lacks, in that order.
  const std::vector<std::string>& missing_tables() const { return missing_tables_; }

  // For a store opened kNew, outside any Transaction: moves all its WAL
  // holds into the database file, closes the store and gives the file its
  // name, where nothing has taken that name meanwhile. Returns false, the
  // file gone, when something has. Throws, the file gone, when it cannot
  // make the file whole (a full disk, a file-size limit) or give it its
  // name. The store is closed either way.
  bool publish();

  // Several changing operations as one write transaction. The constructor
  // takes the write lock at once (waiting up to the busy timeout for another
  // writer), so no write inside can fail for lack of it; the operations run
  // inside commit nothing themselves, and reads inside see their writes.
  // Only commit() makes them durable, all together; leaving the scope without
  // it (an error, a return) rolls every one of them back, and so does a
  // process that dies. One at a time per store, on the store's thread; the
  // store must stay open until it ends. `op` names it in errors.
  class Transaction {
   public:
    Transaction(SQLiteOrmatel& store, std::string op);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

   private:
    SQLiteOrmatel& store_;
    std::string op_;
    bool open_ = true;
  };

 private:
  friend class SQLiteOrmatelPeer;  // tests

  void _create_tables();
  static std::string _content_hash(const core::json& data);
  static std::string _now();
  static Record _row_to_dict(sqlite::Statement& row);
  // `op` names the calling operation in errors.
  void _log_history(const char* op, const core::json& pattern_id, const std::string& action,
                    const core::json& details = nullptr);

  // The open connection, after checking that this thread opened it and that it
  // is still open; `op` names the operation in the error.
  sqlite::Database& conn(const char* op);
  void check_thread(const char* op) const;
  std::optional<Record> first_record(const char* op, const std::string& sql,
                                     const std::vector<core::json>& params);
  Records all_records(const char* op, const std::string& sql, const std::vector<core::json>& params);
  void link_signals(const char* op, const std::string& pattern_id, const core::json& signal_refs,
                    const std::string& observed_at);

  // Read-only: opens the file, where SQLite allows it, as immutable.
  void open_read_only();
  // Read-only, once open: sets missing_tables_ and stands an empty TEMP
  // table in for each, the connection then made query-only.
  void stand_in_for_missing_tables();
  // After a read-only read failed with `extended` (SQLITE_READONLY_RECOVERY
  // or SQLITE_READONLY_ROLLBACK): settles it through a connection that may
  // write, or throws NeedsWriterError where this user may not.
  void settle_for_readers(int extended);
  // Read-only, before the connection opens: settles what a writer that was
  // cut off left beside the file through a connection that may write, as
  // its first read and its close do; false where this user may not.
  bool settle_through_writer();
  // NeedsWriterError for a WAL that its index does not describe.
  [[noreturn]] void throw_log_beyond_index() const;
  // Makes the database under its hidden name and opens it (kNew).
  void open_aside();
  // The connection's settings and the schema, on a fresh connection.
  void set_up();
  // Closes the connection and removes the database made aside and the
  // files beside it. Never throws.
  void discard_aside() noexcept;

  std::filesystem::path db_path_;
  std::unique_ptr<sqlite::Database> conn_;
  std::thread::id owner_;
  // Read-only: the store's tables the file lacks, each read through an
  // empty TEMP table of its name.
  std::vector<std::string> missing_tables_;
  // kNew until published: the database file under its hidden name, held
  // locked through its descriptor.
  std::optional<core::HiddenTemporary> aside_;
};

}  // namespace ormatel
