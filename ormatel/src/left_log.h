// What a writer that was cut off may leave beside a database in WAL mode, as
// a reader that may not write its WAL index (the -shm file) meets it. With
// nobody else holding that index, SQLite reads the WAL through it only
// where the index describes the WAL; where it does not (a writer cut off
// right after it began a new WAL, before it wrote a change to it), SQLite
// retries for some ten seconds and then fails with "locking protocol".
// These tell that case beforehand. Stateless; any thread.
#pragma once

#include <string>

namespace ormatel::detail {

// Whether the WAL beside the database `db` (`db`-wal) holds anything.
bool log_left(const std::string& db);

// Whether the WAL beside `db` holds its header alone, or less of it: no
// frame, so no change, committed or not. What a writer cut off right after
// it began a new WAL leaves.
bool log_header_only(const std::string& db);

// Whether nobody holds the WAL index of `db` open and it does not describe
// the WAL beside it, so that a reader that may not rebuild the index
// cannot read the database. False where that cannot be told (no index, a
// short one), which leaves it to SQLite. Looks from a child process: a
// process that closes a file drops every lock it holds on it, SQLite's too.
bool log_beyond_index(const std::string& db);

}  // namespace ormatel::detail
