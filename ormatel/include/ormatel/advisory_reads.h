// Which rows of a knowledge base phase 5 reads: the Knowledge Artifacts of
// one scope and the live Pattern Objects of two, each list as the store
// gives it. Phase 5 asks for its lists by these names, and phase 4 reads the
// same rows (read_advisory_rows) before it commits, so that a row that phase
// 5 would refuse (a value its column does not hold, a text that is not
// UTF-8, JSON that does not parse) ends phase 4 instead of a later phase 5.
// Constants and a stateless function; the store's thread rule applies.
#pragma once

#include <array>

namespace ormatel {

class SQLiteOrmatel;

// The scope of the Knowledge Artifacts that phase 5 matches.
inline constexpr const char* kAdvisoryKnowledgeScope = "local";

// The scopes of the Pattern Objects that phase 5 matches, in the order it
// joins them.
inline constexpr std::array<const char*, 2> kAdvisoryPatternScopes = {"community", "local"};

// Reads, through the store's checked reader, every row that phase 5's lists
// read, and keeps none of them. Throws what the list operations throw: for
// a row phase 5 would refuse, the error phase 5 would give.
void read_advisory_rows(SQLiteOrmatel& store);

// Phase 5 reads no file that holds some of the store's four tables and not
// all as a knowledge base whose missing tables are empty (phase 4 does, as
// it makes them before it writes): for a store opened read-only on such a
// file, throws core::DatabaseError naming the file, the tables it lacks
// and what adds them. A file with none of them is an empty knowledge base.
void require_whole_store(const SQLiteOrmatel& store);

}  // namespace ormatel
