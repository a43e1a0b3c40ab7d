// The Pattern Object operations of SQLiteOrmatel.
#include <array>
#include <chrono>
#include <cstdint>

#include "core/clock.h"
#include "core/errors.h"
#include "core/record.h"
#include "core/truthy.h"
#include "ormatel/row_name.h"
#include "ormatel/sqlite_ormatel.h"
#include "record_values.h"
#include "sqlite_db.h"

namespace ormatel {

namespace {

constexpr const char* kPatternWhat = "the pattern given to create_pattern";

// The only columns update_pattern may change. The SQL text takes its column
// names from here, never from the caller's keys.
constexpr std::array<const char*, 5> kUpdatableColumns = {
    "description_statistical", "description_semantic", "correlation_strength", "confidence_tier",
    "confidence_status",
};

// Matches a key exactly, case included, and gives nullptr for any other. The entry returned is the
// array's own static string, which outlives the caller's key.
const char* updatable(const std::string& key) {
  for (const char* column : kUpdatableColumns) {
    if (key == column) return column;
  }
  return nullptr;
}

// now minus `days` days of 24 hours, as a time text. The text form only covers
// the years 1 to 9999; a window that leaves them is refused.
std::string decay_cutoff(std::int64_t days) {
  using namespace std::chrono;
  // 4,000,000 days is some 10,950 years. As microseconds it is 3.456e17, well under the range of a
  // 64-bit signed integer, so the product below cannot overflow.
  constexpr std::int64_t kMaxDays = 4'000'000;  // far beyond the text's range, far below overflow
  auto refuse = [&] {
    throw core::Error("get_decayed_patterns: a decay window of " + std::to_string(days) +
                      " days puts the cutoff outside the years 1 to 9999");
  };
  if (days > kMaxDays || days < -kMaxDays) refuse();
  // A negative window puts the cutoff in the future: -2 gives now plus 48 hours.
  core::TimePoint cutoff = core::now() - duration_cast<microseconds>(hours(24) * days);
  // The year is that of the day the cutoff falls on, so a cutoff on 31 December 9999 passes and
  // one a day later is refused.
  int year = int(year_month_day(floor<std::chrono::days>(cutoff)).year());
  if (year < 1 || year > 9999) refuse();
  return core::time_text(cutoff);
}

}  // namespace

// Stores a pattern and returns its id. An id held by a live row is returned with nothing written,
// and one held by an expired row revives that row. Otherwise the row is inserted with its
// defaults, its signal links and a 'created' history entry, all in one write transaction.
std::string SQLiteOrmatel::create_pattern(const core::json& pattern) {
  const char* op = "create_pattern";
  core::as_map(pattern, core::name_of_key(op, "pattern"));
  const std::string now = _now();

  std::string id = detail::given_id(pattern, "patterns", "pattern_id", op);
  // Without a given id, the id is a hash of the five fields that make a pattern the same one, with
  // scope counted as 'local' when absent. Creating the same pattern twice therefore finds the
  // first row.
  if (id.empty()) {
    core::json key = core::json::object();
    key["fingerprint"] = core::required(pattern, "fingerprint", kPatternWhat);
    key["scope"] = pattern.contains("scope") ? pattern["scope"] : core::json("local");
    key["discovery_method"] = core::required(pattern, "discovery_method", kPatternWhat);
    key["sources"] = core::required(pattern, "sources", kPatternWhat);
    key["metrics"] = core::required(pattern, "metrics", kPatternWhat);
    id = _content_hash(key);
  }

  sqlite::Database& db = conn(op);
  // Whether a row has the id: none, expired (true) or live (false).
  auto lookup = [&] {
    std::optional<bool> expired;
    sqlite::Statement query(db, "SELECT pattern_id, expired FROM patterns WHERE pattern_id = ?", op);
    query.bind(1, id);
    if (query.step()) expired = core::truthy(query.column(1));
    return expired;
  };
  // A live row is never deleted, so seeing one needs no lock. Anything else
  // is looked at again inside the write transaction: another store on the
  // file may have stored the same id in between.
  std::optional<bool> expired = lookup();
  if (expired.has_value() && !*expired) return id;
  sqlite::WriteScope txn(db, op);
  txn.begin();
  expired = lookup();
  if (expired.has_value() && !*expired) {
    txn.commit();
    return id;
  }

  if (expired.has_value()) {
    // Live again, the row is read by every list: one that a read refuses
    // stays archived.
    first_record(op, "SELECT * FROM patterns WHERE pattern_id = ?", {id});
    // Revival changes only expired, last_seen and updated_at. The stored values, occurrence_count
    // among them, stay as first created, and this call's values and signal_refs are not used.
    sqlite::Statement revive(db, "UPDATE patterns SET expired = 0, last_seen = ?, updated_at = ? WHERE pattern_id = ?",
                             op);
    revive.bind(1, now);
    revive.bind(2, now);
    revive.bind(3, id);
    revive.run();
    _log_history(op, id, "un-expired", {{"reason", "rediscovered"}});
    txn.commit();
    return id;
  }

  // Every value is gathered and checked before the first write.
  const core::json local = "local", one = 1, zero = 0, null_value = nullptr, when = now;
  const core::json statistical = "statistical", emerging = "emerging";
  auto value = [&](const char* key, const core::json* fallback) {
    return detail::column_value(pattern, "patterns", key, fallback, op, kPatternWhat);
  };
  // One value per placeholder of the INSERT below, in its column order, with row[i] bound to
  // placeholder i + 1. Created_at and updated_at both take now, and sources and metrics come back
  // from column_value as their store text.
  const std::vector<core::json> row = {
      id,
      value("fingerprint", nullptr),
      value("scope", &local),
      value("discovery_method", nullptr),
      value("pattern_type", nullptr),
      value("sources", nullptr),
      value("metrics", nullptr),
      value("description_statistical", &null_value),
      value("description_semantic", &null_value),
      value("correlation_strength", &null_value),
      value("occurrence_count", &one),
      value("repo_count", &zero),
      value("first_seen", &when),
      value("last_seen", &when),
      value("confidence_tier", &statistical),
      value("confidence_status", &emerging),
      now,
      now,
  };
  const core::json no_refs = core::json::array();
  // Absent signal_refs count as an empty list, which links nothing. The list is checked here,
  // before the insert, so a bad reference is refused before anything is written.
  const core::json& signal_refs = pattern.contains("signal_refs") ? pattern["signal_refs"] : no_refs;
  detail::check_signal_refs(signal_refs, op);

  {
    sqlite::Statement insert(db,
                             "INSERT INTO patterns (pattern_id, fingerprint, scope, discovery_method, pattern_type, "
                             "sources, metrics, description_statistical, description_semantic, "
                             "correlation_strength, occurrence_count, repo_count, first_seen, last_seen, "
                             "confidence_tier, confidence_status, created_at, updated_at) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             op);
    for (std::size_t i = 0; i < row.size(); ++i) insert.bind(static_cast<int>(i + 1), row[i]);
    insert.run();
  }
  // Links are made after the insert, in the same transaction, with now as their observed time.
  link_signals(op, id, signal_refs, now);
  core::json details = core::json::object();
  // Both keys are present by here, since column_value was given no fallback for either above.
  details["fingerprint"] = pattern["fingerprint"];
  details["discovery_method"] = pattern["discovery_method"];
  _log_history(op, id, "created", details);
  txn.commit();
  return id;
}

// Looks up by id alone, so an expired pattern is returned as well.
std::optional<Record> SQLiteOrmatel::get_pattern(const std::string& pattern_id) {
  return first_record("get_pattern", "SELECT * FROM patterns WHERE pattern_id = ?", {pattern_id});
}

std::optional<Record> SQLiteOrmatel::get_pattern_by_fingerprint(const std::string& fingerprint,
                                                                const std::optional<std::string>& scope) {
  // An empty scope counts as none. Only live rows match, and with no ORDER BY, which of several
  // live rows sharing a fingerprint comes back is left to SQLite.
  if (scope.has_value() && !scope->empty()) {
    return first_record("get_pattern_by_fingerprint",
                        "SELECT * FROM patterns WHERE fingerprint = ? AND scope = ? AND expired = 0",
                        {fingerprint, *scope});
  }
  return first_record("get_pattern_by_fingerprint", "SELECT * FROM patterns WHERE fingerprint = ? AND expired = 0",
                      {fingerprint});
}

std::optional<Record> SQLiteOrmatel::get_pattern_by_fingerprint(const std::string& fingerprint) {
  return get_pattern_by_fingerprint(fingerprint, std::nullopt);
}

// Sets only the updatable columns named in `updates`, after checking each value against its
// column. Other keys, pattern_id and expired among them, are passed over silently. When none
// remain, nothing is written and no history is logged.
void SQLiteOrmatel::update_pattern(const std::string& pattern_id, const core::json& updates) {
  const char* op = "update_pattern";
  core::as_map(updates, core::name_of_key(op, "updates"));
  std::vector<const char*> columns;
  std::vector<core::json> values;
  for (const auto& [key, value] : updates.items()) {
    const char* column = updatable(key);
    if (column == nullptr) continue;
    detail::check_column(value, "patterns", column, op);
    columns.push_back(column);
    values.push_back(value);
  }
  if (columns.empty()) return;

  const std::string now = _now();
  std::string sql = "UPDATE patterns SET ";
  core::json details = core::json::object();
  // For {"confidence_tier": "high", "foo": 1} this builds UPDATE patterns SET confidence_tier = ?,
  // updated_at = ? WHERE pattern_id = ?, bound to high, now and the id, in the order values was
  // filled.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += columns[i];
    sql += " = ?, ";
    details[columns[i]] = values[i];
  }
  sql += "updated_at = ? WHERE pattern_id = ?";
  details["updated_at"] = now;
  values.push_back(now);
  values.push_back(pattern_id);

  sqlite::Database& db = conn(op);
  sqlite::WriteScope txn(db, op);
  txn.begin();
  {
    sqlite::Statement update(db, sql, op);
    for (std::size_t i = 0; i < values.size(); ++i) update.bind(static_cast<int>(i + 1), values[i]);
    update.run();
  }
  // The history entry is logged even when no row has the id and the update changed nothing.
  _log_history(op, pattern_id, "updated", details);
  txn.commit();
}

// Counts one more occurrence: occurrence_count goes up by one, last_seen and each new signal link
// take observed_at, and updated_at takes now. The references are checked before the transaction
// begins.
void SQLiteOrmatel::increment_pattern(const std::string& pattern_id, const core::json& signal_refs,
                                      const std::string& observed_at) {
  const char* op = "increment_pattern";
  detail::check_signal_refs(signal_refs, op);
  const std::string now = _now();
  sqlite::Database& db = conn(op);
  sqlite::WriteScope txn(db, op);
  txn.begin();
  // The row is read as every later read will: a count is never added to a
  // row that a read refuses, nor past its largest value, where SQLite would
  // go on in floating-point.
  if (const std::optional<Record> row = first_record(op, "SELECT * FROM patterns WHERE pattern_id = ?", {pattern_id})) {
    // A null count passes this check and stays null below, as NULL + 1 is NULL in SQL.
    const core::json* count = core::lookup(*row, "occurrence_count");
    if (count != nullptr && count->is_number_integer() && count->get<std::int64_t>() == INT64_MAX) {
      throw core::Error(row_name(db_path_, "patterns", *row) + ": occurrence_count is " + count->dump() +
                        ", its largest value: one more occurrence would pass it");
    }
  }
  {
    sqlite::Statement update(db,
                             "UPDATE patterns SET occurrence_count = occurrence_count + 1, last_seen = ?, "
                             "updated_at = ? WHERE pattern_id = ?",
                             op);
    update.bind(1, observed_at);
    update.bind(2, now);
    update.bind(3, pattern_id);
    update.run();
  }
  link_signals(op, pattern_id, signal_refs, observed_at);
  core::json details = core::json::object();
  details["signal_refs"] = signal_refs;
  details["observed_at"] = observed_at;
  _log_history(op, pattern_id, "incremented", details);
  txn.commit();
}

// Lists live patterns only, newest last_seen first, with the filters given combined by AND. An
// empty scope or tier means no filter, and a row whose occurrence_count is null never meets a
// minimum.
Records SQLiteOrmatel::list_patterns(const std::optional<std::string>& scope,
                                     const std::optional<std::string>& confidence_tier,
                                     std::optional<std::int64_t> min_occurrences) {
  std::string sql = "SELECT * FROM patterns WHERE expired = 0";
  std::vector<core::json> params;
  if (scope.has_value() && !scope->empty()) {
    sql += " AND scope = ?";
    params.emplace_back(*scope);
  }
  if (confidence_tier.has_value() && !confidence_tier->empty()) {
    sql += " AND confidence_tier = ?";
    params.emplace_back(*confidence_tier);
  }
  if (min_occurrences.has_value()) {
    sql += " AND occurrence_count >= ?";
    // With scope local and a minimum of 3 this gives ... WHERE expired = 0 AND scope = ? AND
    // occurrence_count >= ? ORDER BY last_seen DESC, bound to local and 3.
    params.emplace_back(*min_occurrences);
  }
  sql += " ORDER BY last_seen DESC";
  return all_records("list_patterns", sql, params);
}

Records SQLiteOrmatel::get_decayed_patterns(std::int64_t decay_window_days) {
  const char* op = "get_decayed_patterns";
  // conn runs before decay_cutoff, so whatever it refuses is refused before the window is looked
  // at.
  conn(op);
  const std::string cutoff = decay_cutoff(decay_window_days);
  // Live rows last seen strictly before the cutoff, oldest first, compared as texts.
  return all_records(op, "SELECT * FROM patterns WHERE expired = 0 AND last_seen < ? ORDER BY last_seen", {cutoff});
}

// Sets expired whatever the row's state. An already expired row takes a new updated_at and another
// history entry, always with the reason decay_window_exceeded.
void SQLiteOrmatel::expire_pattern(const std::string& pattern_id) {
  const char* op = "expire_pattern";
  const std::string now = _now();
  sqlite::Database& db = conn(op);
  sqlite::WriteScope txn(db, op);
  txn.begin();
  {
    sqlite::Statement update(db, "UPDATE patterns SET expired = 1, updated_at = ? WHERE pattern_id = ?", op);
    update.bind(1, now);
    update.bind(2, pattern_id);
    update.run();
  }
  _log_history(op, pattern_id, "expired", {{"reason", "decay_window_exceeded"}});
  txn.commit();
}

}  // namespace ormatel
