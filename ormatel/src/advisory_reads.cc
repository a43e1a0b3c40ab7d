#include "ormatel/advisory_reads.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "ormatel/sqlite_ormatel.h"
#include "schema.h"

namespace ormatel {

void read_advisory_rows(SQLiteOrmatel& store) {
  store.list_knowledge(std::string(kAdvisoryKnowledgeScope));
  for (const char* scope : kAdvisoryPatternScopes) store.list_patterns(std::string(scope));
}

void require_whole_store(const SQLiteOrmatel& store) {
  const std::vector<std::string>& missing = store.missing_tables();
  if (missing.empty() || missing.size() == std::size(kStoreTables)) return;
  std::string tables;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) tables += i + 1 == missing.size() ? " and " : ", ";
    tables += missing[i];
  }
  const bool one = missing.size() == 1;
  throw core::DatabaseError(SQLITE_ERROR, store.db_path().string() + " is no whole knowledge base: it lacks the table" +
                                              (one ? " " : "s ") + tables + " (tavren phase4 makes " +
                                              (one ? "it" : "them") + ", with no row)");
}

}  // namespace ormatel
