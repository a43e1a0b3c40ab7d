// Fixtures shared by the store tests: a temporary folder, a fixed clock and a
// second, raw connection for looking at (or tampering with) the file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "ormatel/sqlite_ormatel.h"
#include "sqlite_db.h"
#include "tavren_test/temp_dir.h"

namespace ormatel {

// Reaches the store's internal helpers.
class SQLiteOrmatelPeer {
 public:
  static std::string content_hash(const core::json& data) { return SQLiteOrmatel::_content_hash(data); }
  static std::string now() { return SQLiteOrmatel::_now(); }
  static void log_history(SQLiteOrmatel& store, const core::json& pattern_id, const std::string& action,
                          const core::json& details) {
    store._log_history("test", pattern_id, action, details);
  }
};

namespace testing_support {

inline core::TimePoint at(std::chrono::sys_days day, std::chrono::microseconds since_midnight = {}) {
  return core::TimePoint(day) + since_midnight;
}

// Rows of a query on a connection of its own, each a map from column to value.
inline std::vector<core::json> raw_on(const std::filesystem::path& path, const std::string& sql) {
  sqlite::Database db(path.string());
  sqlite::Statement query(db, sql, "test");
  std::vector<core::json> rows;
  while (query.step()) {
    core::json row = core::json::object();
    for (int i = 0; i < query.column_count(); ++i) row[query.column_name(i)] = query.column(i);
    rows.push_back(std::move(row));
  }
  return rows;
}

// A temporary folder and a settable clock, both undone after each test.
class StoreTest : public tavren_test::TempDirTest {
 protected:
  StoreTest() { set_time(at(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31), std::chrono::hours(8))); }
  ~StoreTest() override { core::set_clock({}); }

  void set_time(core::TimePoint t) {
    now_ = t;
    core::set_clock([this] { return now_; });
  }
  void advance(std::chrono::microseconds d) { set_time(now_ + d); }
  std::string now_text() const { return core::time_text(now_); }

  std::filesystem::path db_path() const { return dir_ / "phase4" / "knowledge.db"; }

  std::vector<core::json> raw(const std::string& sql) const { return raw_on(db_path(), sql); }
  void raw_exec(const std::string& sql) const {
    sqlite::Database db(db_path().string());
    db.exec(sql.c_str());
  }
  std::int64_t count(const std::string& table) const {
    return raw("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<std::int64_t>();
  }

  // The candidate pattern of the examples.
  static core::json candidate() {
    return core::parse_json(R"({"fingerprint": "abc123", "discovery_method": "statistical",
        "pattern_type": "co_occurrence", "sources": ["git", "ci"],
        "metrics": ["files_touched", "run_failed"], "signal_refs": ["e1", "e1", "e2"]})");
  }

  // A Knowledge Artifact promoted from the example pattern `pattern_id`.
  static core::json artifact_of(const std::string& pattern_id) {
    return core::json{{"derived_from", pattern_id},
                      {"fingerprint", "abc123"},
                      {"pattern_type", "co_occurrence"},
                      {"sources", {"git", "ci"}},
                      {"metrics", {"files_touched", "run_failed"}},
                      {"description_statistical", "CI runs fail after wide commits."},
                      {"support_count", 10},
                      {"first_seen", "2025-01-01T00:00:00Z"},
                      {"last_seen", "2025-01-30T00:00:00Z"}};
  }

  core::TimePoint now_;
};

}  // namespace testing_support
}  // namespace ormatel
