/*
 * A read-only store comes here through missing_tables(), which the header ties to a kReadOnly
 * open; read_advisory_rows throws away what the lists return, so only the errors their row checks
 * throw are of use.
 */
#include "ormatel/advisory_reads.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/printable.h"
#include "ormatel/sqlite_ormatel.h"
#include "schema.h"

namespace ormatel {

void read_advisory_rows(SQLiteOrmatel& store) {
  store.list_knowledge(std::string(kAdvisoryKnowledgeScope));
  for (const char* scope : kAdvisoryPatternScopes) store.list_patterns(std::string(scope));
}

void require_whole_store(const SQLiteOrmatel& store) {
  const std::vector<std::string>& missing = store.missing_tables();
  // Passes with no table missing or with every table of kStoreTables missing (an empty store); any
  // other count throws, and with two missing the message says "tables" and "them".
  if (missing.empty() || missing.size() == std::size(kStoreTables)) return;
  const std::string tables = core::spoken_list(missing);
  const bool one = missing.size() == 1;
  throw core::DatabaseError(SQLITE_ERROR, store.db_path().string() + " is no whole knowledge base: it lacks the table" +
                                              (one ? " " : "s ") + tables + " (tavren phase4 makes " +
                                              (one ? "it" : "them") + ", with no row)");
}

}  // namespace ormatel
