// The Knowledge Artifact operations of SQLiteOrmatel and the reads of a
// pattern's signal links and history.
#include "core/errors.h"
#include "core/record.h"
#include "ormatel/sqlite_ormatel.h"
#include "record_values.h"
#include "sqlite_db.h"

namespace ormatel {

namespace {
constexpr const char* kKnowledgeWhat = "the knowledge record given to create_knowledge";
}  // namespace

// Every row value is worked out before the connection is taken, so a refused field throws before
// any transaction begins.
std::string SQLiteOrmatel::create_knowledge(const core::json& knowledge) {
  const char* op = "create_knowledge";
  core::as_map(knowledge, core::name_of_key(op, "knowledge"));
  const std::string now = _now();

  std::string id = detail::given_id(knowledge, "knowledge", "knowledge_id", op);
  // With no id from given_id, the id is the content hash of derived_from and fingerprint alone; no
  // other field of the record changes it.
  if (id.empty()) {
    core::json key = core::json::object();
    // kKnowledgeWhat is how an error about a field of this record names the record.
    key["derived_from"] = core::required(knowledge, "derived_from", kKnowledgeWhat);
    key["fingerprint"] = core::required(knowledge, "fingerprint", kKnowledgeWhat);
    id = _content_hash(key);
  }

  // column_value takes its fallback by pointer: nullptr passes none, while &null_value makes an
  // absent description_semantic a JSON null; approval_timestamp falls back to this call's time.
  const core::json local = "local", automatic = "automatic", null_value = nullptr, when = now;
  auto value = [&](const char* key, const core::json* fallback) {
    return detail::column_value(knowledge, "knowledge", key, fallback, op, kKnowledgeWhat);
  };
  // Fifteen values, in the order of the INSERT's column list; created_at is always this call's
  // time, not a field of the record.
  const std::vector<core::json> row = {
      id,
      value("derived_from", nullptr),
      value("fingerprint", nullptr),
      value("scope", &local),
      value("pattern_type", nullptr),
      value("sources", nullptr),
      value("metrics", nullptr),
      value("description_statistical", nullptr),
      value("description_semantic", &null_value),
      value("support_count", nullptr),
      value("first_seen", nullptr),
      value("last_seen", nullptr),
      value("approval_method", &automatic),
      value("approval_timestamp", &when),
      now,
  };

  sqlite::Database& db = conn(op);
  // The insert and the history entry share this write scope, so a throw from either before
  // commit() leaves neither row.
  sqlite::WriteScope txn(db, op);
  txn.begin();
  {
    sqlite::Statement insert(db,
                             "INSERT INTO knowledge (knowledge_id, derived_from, fingerprint, scope, pattern_type, "
                             "sources, metrics, description_statistical, description_semantic, support_count, "
                             "first_seen, last_seen, approval_method, approval_timestamp, created_at) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             op);
    // Placeholders count from 1, so row[i] binds to placeholder i + 1.
    for (std::size_t i = 0; i < row.size(); ++i) insert.bind(static_cast<int>(i + 1), row[i]);
    insert.run();
  }
  core::json details = core::json::object();
  details["knowledge_id"] = id;
  // A given approval_method goes into the details as given; only an absent key gives "automatic",
  // the same fallback the column takes.
  details["approval_method"] = knowledge.contains("approval_method") ? knowledge["approval_method"] : automatic;
  // A null derived_from passes the insert but names no pattern for the history
  // entry; the failure rolls the artifact back with it.
  _log_history(op, knowledge["derived_from"], "promoted", details);
  txn.commit();
  return id;
}

std::optional<Record> SQLiteOrmatel::get_knowledge(const std::string& knowledge_id) {
  return first_record("get_knowledge", "SELECT * FROM knowledge WHERE knowledge_id = ?", {knowledge_id});
}

std::optional<Record> SQLiteOrmatel::get_knowledge_by_fingerprint(const std::string& fingerprint,
                                                                  const std::string& scope) {
  return first_record("get_knowledge_by_fingerprint", "SELECT * FROM knowledge WHERE fingerprint = ? AND scope = ?",
                      {fingerprint, scope});
}

Records SQLiteOrmatel::list_knowledge(const std::optional<std::string>& scope) {
  // An empty scope is taken as none and lists every scope; either way rows come with the latest
  // last_seen first.
  if (scope.has_value() && !scope->empty())
    return all_records("list_knowledge", "SELECT * FROM knowledge WHERE scope = ? ORDER BY last_seen DESC", {*scope});
  return all_records("list_knowledge", "SELECT * FROM knowledge ORDER BY last_seen DESC", {});
}

Records SQLiteOrmatel::get_pattern_signals(const std::string& pattern_id) {
  // Links come oldest observed_at first.
  return all_records("get_pattern_signals", "SELECT * FROM pattern_signals WHERE pattern_id = ? ORDER BY observed_at",
                     {pattern_id});
}

Records SQLiteOrmatel::get_pattern_history(const std::string& pattern_id) {
  // History comes in timestamp order, oldest first.
  return all_records("get_pattern_history", "SELECT * FROM pattern_history WHERE pattern_id = ? ORDER BY timestamp",
                     {pattern_id});
}

}  // namespace ormatel
