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

#include "core/json.h"
#include "ormatel/ormatel_base.h"

namespace ormatel {

namespace sqlite {
class Database;
class Statement;
}  // namespace sqlite

class SQLiteOrmatel final : public OrmatelBase {
 public:
  enum class Access {
    // Creates the parent folders, opens (or creates) the database, switches
    // it to WAL with enforced foreign keys and brings the schema up to date
    // (taking the write lock only when something is missing).
    kReadWrite,
    // Opens an existing database for reading only, as it is: no folder, no
    // schema step, nothing written, so a reader needs no write permission
    // on the file or its folder. A file that holds none of the store's
    // tables yet reads as an empty store; changing operations fail.
    kReadOnly,
  };

  // Opens the store with a 5 s busy wait. Throws
  // std::filesystem::filesystem_error or core::DatabaseError; a database
  // file that the failed open made itself is gone again, unless another
  // store has taken it up meanwhile (see close_and_remove_if_new()).
  explicit SQLiteOrmatel(const std::filesystem::path& db_path, Access access = Access::kReadWrite);
  ~SQLiteOrmatel() override;

  SQLiteOrmatel(const SQLiteOrmatel&) = delete;
  SQLiteOrmatel& operator=(const SQLiteOrmatel&) = delete;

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

  // Closes the connection without committing. A second close does nothing.
  void close();

  // Closes the store as close() does and, when its constructor made the
  // database file itself (nothing was at the path), the path still leads to
  // that file, the file holds no row and no other connection has it open or
  // holds its write lock, removes it and the files beside it that nothing
  // was at either; never a file that was there before, nor one that another
  // store made in its place. For an owner whose first use of a new
  // knowledge base failed, so that it leaves none behind. Returns whether it
  // removed them. Never throws.
  bool close_and_remove_if_new() noexcept;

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
  Records all_records(const char* op, const std::string& sql, const std::vector<core::json>& params,
                     bool decode = true);
  void link_signals(const char* op, const std::string& pattern_id, const core::json& signal_refs,
                    const std::string& observed_at);

  // Read-only: opens the file, where SQLite allows it, as immutable.
  void open_read_only();
  // Makes the database file where nothing is at the path, noting it in
  // made_ and made_beside_.
  void make_file();

  std::filesystem::path db_path_;
  std::unique_ptr<sqlite::Database> conn_;
  std::thread::id owner_;
  // Read-only on a file without the store's tables: every read finds nothing.
  bool no_tables_ = false;
  // The database file that the constructor made, by device and inode, and
  // the files beside it that nothing was at then; none when the database
  // was there.
  struct FileId {
    std::uint64_t device;
    std::uint64_t inode;
  };
  std::optional<FileId> made_;
  std::vector<std::filesystem::path> made_beside_;
};

}  // namespace ormatel
