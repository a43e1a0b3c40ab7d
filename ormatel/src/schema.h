// The schema script of the knowledge base and the one column added to older
// databases.
#pragma once

namespace ormatel {

// Four tables (patterns, knowledge, pattern_signals, pattern_history) and six
// indexes, each created only when missing; existing tables are left as they are.
extern const char kSchemaScript[];

// Older knowledge bases have no patterns.repo_count; it is appended last.
extern const char kRepoCountMigration[];

}  // namespace ormatel
