#include "ormatel/advisory_reads.h"

#include <string>

#include "ormatel/sqlite_ormatel.h"

namespace ormatel {

void read_advisory_rows(SQLiteOrmatel& store) {
  store.list_knowledge(std::string(kAdvisoryKnowledgeScope));
  for (const char* scope : kAdvisoryPatternScopes) store.list_patterns(std::string(scope));
}

}  // namespace ormatel
