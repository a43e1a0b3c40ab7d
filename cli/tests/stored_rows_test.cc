// The phases agree on every row of the knowledge base that phase 5 reads, as
// a property of the store's column table (ormatel/stored_columns.h): for each
// column of a pattern or a Knowledge Artifact, a value of any SQL kind (and,
// in a JSON column, JSON of any kind, a lone surrogate among its texts)
// either passes phases 4 and 5, writing only strict JSON, or stops the run
// before phase 4 commits, with the knowledge base as it was; it never fails
// after phase 4 has counted the run (exit code 3). An id that is no text
// stops it, and phase 5 alone names the row as phase 4 did. The cases come
// from the column table alone, so a column added later is covered with no
// edit here. And a knowledge base whose tables were renamed in another case
// is read as the one it is.
//
// The phases run in this process, as cli/main.cc runs them, on a small work
// directory made here (phases 2 and 3 once: they do not read the knowledge
// base), the value changed between phase 3 and phase 4.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/json.h"
#include "core/utf8.h"
#include "dravik/dravik.h"
#include "ormatel/sqlite_ormatel.h"
#include "ormatel/stored_columns.h"
#include "quelmor/quelmor.h"
#include "sondrel/sondrel.h"
#include "tavren_test/temp_dir.h"
#include "veltran/veltran.h"
#include "workdir_check.h"

namespace tavren_test {
namespace {

namespace fs = std::filesystem;
using core::json;

// ---- The knowledge base, as another program may write it.

// Runs `sql` on the database `db` through a connection of its own; "" or
// SQLite's message.
std::string exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string error;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = conn != nullptr ? sqlite3_errmsg(conn) : "cannot open";
  }
  sqlite3_close(conn);
  return error;
}

// The first column of the first row that `sql` gives, as text; "" for none.
std::string first_value(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  sqlite3_stmt* query = nullptr;
  std::string value;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(conn, sql.c_str(), -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW &&
      sqlite3_column_text(query, 0) != nullptr) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
  }
  sqlite3_finalize(query);
  sqlite3_close(conn);
  return value;
}

// Sets one column of one row (by its rowid) to `value` (SQL). A NOT NULL
// constraint that refuses it is taken from the table first, as a program
// that made the table without it would have it.
std::string set_value(const fs::path& db, std::string_view table, std::string_view column, std::int64_t rowid,
                      const std::string& value) {
  const std::string update = "UPDATE " + std::string(table) + " SET " + std::string(column) + " = " + value +
                             " WHERE rowid = " + std::to_string(rowid);
  if (exec_sql(db, update).empty()) return {};
  const std::string loosen = "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'NOT NULL', "
                             "'') WHERE type = 'table' AND name = '" + std::string(table) + "'";
  if (std::string error = exec_sql(db, loosen); !error.empty()) return error;
  return exec_sql(db, update);
}

// ---- The pipeline: phases 4 and 5 as `tavren run` runs them after phase 3.

// How a run ended, in the driver's exit codes: 0, 1 (failed before phase 4
// committed), 3 (failed after it).
struct Ending {
  int code = 0;
  std::string error;
};

Ending run_phases_4_and_5(const fs::path& dir) {
  bool counted = false;
  try {
    sondrel::Sondrel phase4(dir);
    counted = phase4.run()["status"] != "no_signals";
    phase4.close();
    veltran::Veltran(dir).run();
    return {};
  } catch (const sondrel::RunCountedError& e) {
    return {3, e.what()};
  } catch (const std::exception& e) {
    return {counted ? 3 : 1, e.what()};
  }
}

// The JSON files of `files` that hold a text that is not UTF-8: a lone
// surrogate escape ("\ud800"), which strict JSON readers refuse. The
// fixture's events hold none, so one there came from the knowledge base.
std::vector<std::string> texts_not_utf8(const Files& files) {
  std::function<bool(const json&)> bad = [&](const json& value) {
    if (value.is_string()) return core::utf8_error_offset(value.get_ref<const std::string&>()) != std::string::npos;
    if (value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        if (core::utf8_error_offset(key) != std::string::npos || bad(item)) return true;
      }
    }
    if (value.is_array()) {
      for (const json& item : value) {
        if (bad(item)) return true;
      }
    }
    return false;
  };
  std::vector<std::string> found;
  for (const auto& [name, bytes] : files) {
    if (name.ends_with(".json") && bad(core::parse_json(bytes))) found.push_back(name + " holds a text that is not UTF-8");
  }
  return found;
}

// Phase 5 alone, as `tavren phase5` runs it: its error, or "".
std::string phase_5_error(const fs::path& dir) {
  try {
    veltran::Veltran(dir).run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// ---- The fixture.

// Five runs of CI, the fourth far slower than the three before it, which
// phase 5 then reports.
std::vector<json> fixture_events() {
  const double durations[] = {100, 120, 110, 400, 110};
  std::vector<json> events;
  for (int i = 0; i < 5; ++i) {
    const std::string day = "2024-05-0" + std::to_string(i + 1) + "T10:0";
    events.push_back({{"event_id", "ci-" + std::to_string(i)},
                      {"source_family", "ci"},
                      {"source_type", "github_actions"},
                      {"observed_at", day + "5:00Z"},
                      {"payload",
                       {{"conclusion", "success"},
                        {"timing", {{"created_at", day + "1:00Z"}, {"started_at", day + "2:00Z"},
                                    {"duration_seconds", durations[i]}}},
                        {"trigger", {{"commit_sha", std::string(40, static_cast<char>('a' + i))}}}}}});
  }
  return events;
}

// The rows that phase 5 reads, each of which phase 5 matches against the
// slow run: a local pattern, a community one and a local Knowledge Artifact.
struct Row {
  const char* name;
  const char* table;
  std::int64_t rowid;
};

struct Fixture {
  TempDir root{"stored_rows_fixture"};
  fs::path dir;
  std::vector<Row> rows;
  std::string problem;  // why the fixture is unfit, when it is
};

std::unique_ptr<Fixture> make_fixture() {
  auto f = std::make_unique<Fixture>();
  f->dir = f->root.path() / "work";
  fs::create_directories(f->dir / "events");
  for (const json& event : fixture_events()) {
    core::write_file_atomic(f->dir / "events" / (event["event_id"].get<std::string>() + ".json"),
                            core::to_indented(event));
  }
  try {
    quelmor::Quelmor(f->dir, 5, 3).run_all();
    dravik::Dravik(f->dir).run();
    ormatel::SQLiteOrmatel store(f->dir / "phase4" / "knowledge.db");
    json pattern = {{"fingerprint", "fp-local"},
                    {"discovery_method", "statistical"},
                    {"pattern_type", "co_occurrence"},
                    {"sources", {"ci", "git"}},
                    {"metrics", {"run_duration", "files_touched"}},
                    {"description_statistical", "Slow builds follow wide commits."},
                    {"correlation_strength", 0.8},
                    {"signal_refs", {"ci-3"}}};
    const std::string local = store.create_pattern(pattern);
    pattern["fingerprint"] = "fp-community";
    pattern["scope"] = "community";
    const std::string community = store.create_pattern(pattern);
    const std::string knowledge = store.create_knowledge({{"derived_from", local},
                                                          {"fingerprint", "fp-local"},
                                                          {"pattern_type", "co_occurrence"},
                                                          {"sources", {"ci", "git"}},
                                                          {"metrics", {"run_duration"}},
                                                          {"description_statistical", "Slow builds."},
                                                          {"support_count", 10},
                                                          {"first_seen", "2024-05-01T10:00:00Z"},
                                                          {"last_seen", "2024-05-04T10:00:00Z"}});
    store.close();
    const fs::path db = f->dir / "phase4" / "knowledge.db";
    auto rowid = [&](const char* table, const char* key, const std::string& id) {
      return std::stoll(first_value(db, std::string("SELECT rowid FROM ") + table + " WHERE " + key + " = '" + id + "'"));
    };
    f->rows = {{"the local pattern", "patterns", rowid("patterns", "pattern_id", local)},
               {"the community pattern", "patterns", rowid("patterns", "pattern_id", community)},
               {"the local Knowledge Artifact", "knowledge", rowid("knowledge", "knowledge_id", knowledge)}};
  } catch (const std::exception& e) {
    f->problem = std::string("the clean work directory does not run: ") + e.what();
    return f;
  }
  const TempDir scratch("stored_rows_baseline");
  fs::copy(f->dir, scratch.path() / "work", fs::copy_options::recursive);
  const Ending clean = run_phases_4_and_5(scratch.path() / "work");
  if (clean.code != 0) {
    f->problem = "the clean work directory fails: " + clean.error;
  } else if (core::read_json_file(scratch.path() / "work" / "phase5" / "advisory.json")["pattern_matches"].empty()) {
    f->problem = "phase 5 matches none of the rows";
  }
  return f;
}

const Fixture& fixture() {
  static const std::unique_ptr<Fixture> made = make_fixture();
  return *made;
}

// Runs from a fresh copy of the fixture's work directory at `work`.
void fresh_copy(const fs::path& work) {
  fs::remove_all(work);
  fs::copy(fixture().dir, work, fs::copy_options::recursive);
}

// ---- The cases.

// A value of each SQL kind, as SQL.
const std::vector<std::string>& sql_values() {
  static const std::vector<std::string> all = {"NULL",       "7",     "2.5", "'x'", "X'78'",
                                               "CAST(X'ff78' AS TEXT)"};  // a text that is not UTF-8
  return all;
}

// JSON of each kind, as the text of a JSON column.
const std::vector<std::string>& json_values() {
  static const std::vector<std::string> all = {"'null'", "'5'",  "'\"x\"'",
                                               "'{\"x\": 1}'", "'[1]'", "'['",
                                               // a lone surrogate, beside the family and the metric
                                               // that phase 5 matches
                                               "'[\"ci\", \"run_duration\", \"\\ud800\"]'"};
  return all;
}

// What a read of a row can tell apart of the value `value` (SQL) as SQLite
// keeps it in a column declared `declared` that holds `stored`: its kind
// once the column's affinity has had its way (7 in a TEXT column is a
// text), a BLOB read as the text of its bytes (but in an id column, where it
// is a BLOB), whether a text is UTF-8, and in a JSON column the kind of JSON
// it holds and whether its texts are UTF-8. Two values alike here are one
// case.
std::string read_kind(const std::string& declared, const std::string& value, ormatel::StoredKind stored) {
  static sqlite3* memory = [] {
    sqlite3* conn = nullptr;
    sqlite3_open(":memory:", &conn);
    return conn;
  }();
  const std::string sql = "DROP TABLE IF EXISTS k; CREATE TABLE k (c " + declared + "); INSERT INTO k VALUES (" +
                          value + ")";
  sqlite3_stmt* query = nullptr;
  std::string kind = "unreadable";
  if (sqlite3_exec(memory, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(memory, "SELECT typeof(c), c FROM k", -1, &query, nullptr) == SQLITE_OK &&
      sqlite3_step(query) == SQLITE_ROW) {
    kind = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    const bool json_column = ormatel::is_json(stored);
    if (kind == "text" || (kind == "blob" && stored != ormatel::StoredKind::kId)) {
      const std::string text(static_cast<const char*>(sqlite3_column_blob(query, 1)),
                             static_cast<std::size_t>(sqlite3_column_bytes(query, 1)));
      if (core::utf8_error_offset(text) != std::string::npos) {
        kind = "text that is not UTF-8";
      } else if (!json_column) {
        kind = "text";
      } else {
        try {
          const json value_read = core::parse_json(text);
          kind = "JSON " + std::string(value_read.type_name());
          if (value_read.is_array()) {
            for (const json& item : value_read) {
              if (!item.is_string()) {
                kind = "JSON list holding " + std::string(item.type_name());
              } else if (core::utf8_error_offset(item.get_ref<const std::string&>()) != std::string::npos) {
                kind = "JSON list holding a text that is not UTF-8";
              }
            }
          }
        } catch (const core::ParseError&) {
          kind = "invalid JSON";
        }
      }
    }
  }
  sqlite3_finalize(query);
  return kind;
}

struct Case {
  std::string name;
  const Row* row;
  std::string_view column;
  std::string value;
  bool id;  // the column holds the row's id
};

// Every column of the tables of the rows, each value that a read tells apart
// from the others and from what the column holds already, in turn in one of
// the rows of its table.
std::vector<Case> all_cases() {
  const fs::path db = fixture().dir / "phase4" / "knowledge.db";
  std::vector<Case> cases;
  std::size_t turn = 0;
  for (const ormatel::StoredColumn& column : ormatel::stored_columns()) {
    std::vector<const Row*> rows;
    for (const Row& row : fixture().rows) {
      if (column.table == row.table) rows.push_back(&row);
    }
    if (rows.empty()) continue;
    const std::string table(column.table), name(column.column);
    const std::string declared =
        first_value(db, "SELECT type FROM pragma_table_info('" + table + "') WHERE name = '" + name + "'");
    const std::string held = first_value(
        db, "SELECT quote(" + name + ") FROM " + table + " WHERE rowid = " + std::to_string(rows[0]->rowid));
    std::set<std::string> seen = {read_kind(declared, held, column.kind)};
    std::vector<std::string> values = sql_values();
    if (ormatel::is_json(column.kind)) values.insert(values.end(), json_values().begin(), json_values().end());
    for (const std::string& value : values) {
      const std::string kind = read_kind(declared, value, column.kind);
      if (!seen.insert(kind).second) continue;
      const Row* row = rows[turn++ % rows.size()];
      cases.push_back({name + " = " + value + " (" + kind + ") in " + row->name, row, column.column, value,
                       column.kind == ormatel::StoredKind::kId});
    }
  }
  return cases;
}

// The fixture's clock, for the runs of one test.
class StoredRows : public ::testing::Test {
 protected:
  void SetUp() override { core::set_clock([] { return core::TimePoint{std::chrono::seconds(1772443800)}; }); }
  void TearDown() override { core::set_clock({}); }
};

TEST_F(StoredRows, EveryValueOfEveryColumnPassesBothPhasesOrStopsTheRunBeforeItCounts) {
  const Fixture& f = fixture();
  ASSERT_EQ(f.problem, "") << "the fixture is unfit for these cases";
  const std::vector<Case> cases = all_cases();
  ASSERT_FALSE(cases.empty());
  const TempDir scratch;
  const fs::path work = scratch.path() / "work";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i + 1) + " of " + std::to_string(cases.size()) + ": " + c.name);
    fresh_copy(work);
    ASSERT_EQ(set_value(work / "phase4" / "knowledge.db", c.row->table, c.column, c.row->rowid, c.value), "");
    const Files before = output_files(work);
    const Ending ending = run_phases_4_and_5(work);
    EXPECT_NE(ending.code, 3) << "phase 4 committed, then: " << ending.error;
    if (ending.code == 0) {
      for (const std::string& text : texts_not_utf8(output_files(work))) ADD_FAILURE() << text;
    }
    if (ending.code == 1) {
      for (const std::string& change : changed_files(before, output_files(work))) ADD_FAILURE() << change;
    }
    if (c.id) {
      // An id that is no text (a BLOB, null, bytes that are not UTF-8) is
      // refused, and where the id itself is the bad value the row is the
      // hardest to name: phase 5 alone names it as phase 4 did.
      EXPECT_EQ(ending.code, 1);
      EXPECT_EQ(phase_5_error(work), ending.error);
    }
    for (const std::string& left : leftovers(work)) ADD_FAILURE() << left;
  }
}

// The four tables renamed in another case (SQLite takes PATTERNS for
// patterns): phases 4 and 5 write what they write on the knowledge base as
// it was named, and phase 4 adds no table of its own names.
TEST_F(StoredRows, TablesRenamedInAnotherCaseAreReadAsTheKnowledgeBase) {
  const Fixture& f = fixture();
  ASSERT_EQ(f.problem, "") << "the fixture is unfit for this test";
  const TempDir scratch;
  const fs::path named = scratch.path() / "named", renamed = scratch.path() / "renamed";
  fs::copy(f.dir, named, fs::copy_options::recursive);
  fs::copy(f.dir, renamed, fs::copy_options::recursive);
  const fs::path db = renamed / "phase4" / "knowledge.db";
  // Two steps each: SQLite takes PATTERNS for the name patterns has already.
  ASSERT_EQ(exec_sql(db,
                     "ALTER TABLE patterns RENAME TO p_; ALTER TABLE p_ RENAME TO PATTERNS; "
                     "ALTER TABLE knowledge RENAME TO k_; ALTER TABLE k_ RENAME TO Knowledge; "
                     "ALTER TABLE pattern_signals RENAME TO s_; ALTER TABLE s_ RENAME TO PATTERN_SIGNALS; "
                     "ALTER TABLE pattern_history RENAME TO h_; ALTER TABLE h_ RENAME TO Pattern_History"),
            "");
  for (const fs::path& dir : {named, renamed}) {
    const Ending ending = run_phases_4_and_5(dir);
    EXPECT_EQ(ending.code, 0) << ending.error;
  }
  EXPECT_EQ(core::read_file(renamed / "phase4" / "phase4_summary.json"),
            core::read_file(named / "phase4" / "phase4_summary.json"));
  EXPECT_EQ(core::read_file(renamed / "phase5" / "advisory.json"), core::read_file(named / "phase5" / "advisory.json"));
  EXPECT_FALSE(core::read_json_file(renamed / "phase5" / "advisory.json")["pattern_matches"].empty());
  EXPECT_EQ(first_value(db, "SELECT group_concat(name, ' ') FROM "
                            "(SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"),
            "Knowledge PATTERNS PATTERN_SIGNALS Pattern_History sqlite_sequence");
}

}  // namespace
}  // namespace tavren_test
