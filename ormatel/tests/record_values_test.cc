// What the store writes is what it reads: every write call takes, column by
// column, only the values that a read of the row accepts once SQLite has
// stored them, and refuses the rest before anything is written; the calls
// that change a stored row (an increment, the revival of an expired pattern)
// read it as a read would first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>

#include "core/errors.h"
#include "ormatel/sqlite_ormatel.h"
#include "schema.h"
#include "sqlite_db.h"
#include "store_test_support.h"

namespace ormatel {
namespace {

using core::json;

// What a column holds, as its rows are read back.
enum class Holds { kText, kTextOrNull, kInteger, kIntegerOrNull, kNumberOrNull, kTextList };

// Values that a column of each kind must refuse. Null in a column that takes
// none is the database's NOT NULL refusal (tested with each operation), but
// in a JSON column, which would keep the text null.
std::vector<json> wrong_values(Holds holds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (holds) {
    case Holds::kText:
    case Holds::kTextOrNull:
      return {5, 1.5, true, json::array({"a"}), json::object()};
    case Holds::kInteger:
    case Holds::kIntegerOrNull:
      // 2^63 and -2^63 as floating-point numbers stay floating-point in an
      // INTEGER column, as do the ones with a fraction.
      return {1.5,
              -0.5,
              nan,
              std::numeric_limits<double>::infinity(),
              1e300,
              9223372036854775808.0,
              -9223372036854775808.0,
              json(std::uint64_t{9223372036854775808u}),
              "1",
              true,
              json::array({1}),
              json::object()};
    case Holds::kNumberOrNull:
      return {"0.5", true, json::array({0.5}), json::object()};
    case Holds::kTextList:
      // A lone surrogate as the JSON reader keeps it, which a read refuses.
      return {"git", json::object(), json::array({1, 2}), json::array({"git", nullptr}), 5,
              json::array({json::array({"git"})}), nullptr, json::array({"git", "ci\xed\xa0\x80"})};
  }
  return {};
}

// Values that a column of each kind keeps, each read back equal to what was
// written (a whole floating-point number as its integer, a whole number in a
// REAL column as floating-point).
std::vector<json> right_values(Holds holds) {
  switch (holds) {
    case Holds::kText:
      return {"t", ""};
    case Holds::kTextOrNull:
      return {"t", nullptr};
    case Holds::kInteger:
      return {0, 7, INT64_MAX, INT64_MIN, 3.0, -0.0, 9223372036854774784.0};
    case Holds::kIntegerOrNull:
      return {0, 7, INT64_MAX, INT64_MIN, 3.0, nullptr};
    case Holds::kNumberOrNull:
      return {0, 1.5, -2, nullptr};
    case Holds::kTextList:
      return {json::array(), json::array({"ci", "git"})};
  }
  return {};
}

class RecordValuesTest : public testing_support::StoreTest {
 protected:
  RecordValuesTest() : store_(db_path()) { pattern_id_ = store_.create_pattern(candidate()); }

  // Every row of the four tables.
  std::vector<json> snapshot() const {
    std::vector<json> rows;
    for (const char* table : {"patterns", "knowledge", "pattern_signals", "pattern_history"}) {
      for (json& row : raw(std::string("SELECT * FROM ") + table)) rows.push_back(std::move(row));
    }
    return rows;
  }

  json knowledge_record(const std::string& id) const {
    json record = artifact_of(pattern_id_);
    record["knowledge_id"] = id;
    return record;
  }

  SQLiteOrmatel store_;
  std::string pattern_id_;
};

// A write call that takes `value` under `key` and gives back the record read
// from where it wrote it.
struct WriteCall {
  const char* name;
  std::map<std::string, Holds> keys;
  std::function<json(const std::string& key, const json& value, int n)> write;
};

TEST_F(RecordValuesTest, EveryWriteTakesWhatAReadTakesAndRefusesTheRestWritingNothing) {
  const std::vector<WriteCall> calls = {
      {"create_pattern",
       {{"pattern_id", Holds::kText},
        {"fingerprint", Holds::kText},
        {"scope", Holds::kText},
        {"discovery_method", Holds::kText},
        {"pattern_type", Holds::kText},
        {"sources", Holds::kTextList},
        {"metrics", Holds::kTextList},
        {"description_statistical", Holds::kTextOrNull},
        {"description_semantic", Holds::kTextOrNull},
        {"correlation_strength", Holds::kNumberOrNull},
        {"occurrence_count", Holds::kIntegerOrNull},
        {"repo_count", Holds::kIntegerOrNull},
        {"first_seen", Holds::kText},
        {"last_seen", Holds::kText},
        {"confidence_tier", Holds::kText},
        {"confidence_status", Holds::kText}},
       [this](const std::string& key, const json& value, int n) {
         json p = candidate();
         p["pattern_id"] = "p" + std::to_string(n);
         p[key] = value;
         return *store_.get_pattern(store_.create_pattern(p));
       }},
      {"create_knowledge",
       {{"knowledge_id", Holds::kText},
        {"fingerprint", Holds::kText},
        {"scope", Holds::kText},
        {"pattern_type", Holds::kText},
        {"sources", Holds::kTextList},
        {"metrics", Holds::kTextList},
        {"description_statistical", Holds::kText},
        {"description_semantic", Holds::kTextOrNull},
        {"support_count", Holds::kInteger},
        {"first_seen", Holds::kText},
        {"last_seen", Holds::kText},
        {"approval_method", Holds::kText},
        {"approval_timestamp", Holds::kText}},
       [this](const std::string& key, const json& value, int n) {
         json k = knowledge_record("k" + std::to_string(n));
         k[key] = value;
         return *store_.get_knowledge(store_.create_knowledge(k));
       }},
      {"update_pattern",
       {{"description_statistical", Holds::kTextOrNull},
        {"description_semantic", Holds::kTextOrNull},
        {"correlation_strength", Holds::kNumberOrNull},
        {"confidence_tier", Holds::kText},
        {"confidence_status", Holds::kText}},
       [this](const std::string& key, const json& value, int) {
         store_.update_pattern(pattern_id_, {{key, value}});
         return *store_.get_pattern(pattern_id_);
       }},
      {"increment_pattern",
       {{"signal_ref", Holds::kTextOrNull}},  // null elements link nothing
       [this](const std::string&, const json& value, int) {
         store_.increment_pattern(pattern_id_, json::array({value}), "2025-02-01T00:00:00Z");
         const Records links = store_.get_pattern_signals(pattern_id_);
         for (const json& link : links) {
           if (link["signal_ref"] == value) return link;
         }
         return json{{"signal_ref", nullptr}};
       }},
  };
  int n = 0;
  for (const WriteCall& call : calls) {
    for (const auto& [key, holds] : call.keys) {
      for (const json& value : wrong_values(holds)) {
        SCOPED_TRACE(std::string(call.name) + " " + key + " " +
                     value.dump(-1, ' ', false, json::error_handler_t::replace));
        const std::vector<json> before = snapshot();
        try {
          call.write(key, value, ++n);
          ADD_FAILURE() << "taken";
        } catch (const core::TypeError& e) {
          const std::string message = e.what();
          EXPECT_EQ(message.rfind(std::string(call.name) + ": ", 0), 0u) << message;
          EXPECT_NE(message.find(key == "signal_ref" ? "'signal_refs'" : "'" + key + "'"), std::string::npos)
              << message;
        }
        EXPECT_EQ(snapshot(), before);
      }
      for (const json& value : right_values(holds)) {
        // An empty id is no id: the store makes one.
        if (key.ends_with("_id") && value == "") continue;
        SCOPED_TRACE(std::string(call.name) + " " + key + " " + value.dump());
        const json row = call.write(key, value, ++n);
        const json& stored = row[key];
        EXPECT_EQ(stored, value) << stored.dump();
        if (holds == Holds::kInteger || holds == Holds::kIntegerOrNull) {
          EXPECT_TRUE(stored.is_null() || stored.is_number_integer()) << stored.dump();
        }
        if (holds == Holds::kNumberOrNull) {
          EXPECT_TRUE(stored.is_null() || stored.is_number_float());
        }
      }
    }
  }
  // Every row written reads back whole.
  EXPECT_NO_THROW(store_.list_patterns());
  EXPECT_NO_THROW(store_.list_knowledge());
}

// A row changed by hand (or by another program) that a read refuses is not
// counted on, nor made live again: the call reads it first and leaves the
// store as it was.
TEST_F(RecordValuesTest, IncrementAndRevivalReadTheRowFirst) {
  const struct {
    const char* column;
    const char* stored;  // SQL
    const char* refused;  // in the message
  } cases[] = {
      {"metrics", "'[1]'", "metrics holds number, not a text"},
      {"sources", "'\"git\"'", "sources must be a list, not string"},
      {"sources", "'{}'", "sources must be a list, not object"},
      {"occurrence_count", "1.5", "occurrence_count must be an integer or null, not a floating-point number"},
      {"occurrence_count", "'many'", "occurrence_count must be an integer or null, not string"},
      {"correlation_strength", "'high'", "correlation_strength must be a number or null, not string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + std::string(" = ") + c.stored);
    raw_exec("DELETE FROM pattern_signals; DELETE FROM pattern_history; DELETE FROM patterns");
    const std::string id = store_.create_pattern(candidate());
    store_.expire_pattern(id);
    raw_exec(std::string("UPDATE patterns SET ") + c.column + " = " + c.stored);
    const std::vector<json> before = snapshot();
    auto expect_refused = [&](const std::function<void()>& write) {
      try {
        write();
        ADD_FAILURE() << "written";
      } catch (const core::TypeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  db_path().string() + ": table patterns, pattern_id '" + id + "': " + c.refused);
      }
      EXPECT_EQ(snapshot(), before);
    };
    expect_refused([&] { store_.create_pattern(candidate()); });
    expect_refused([&] { store_.increment_pattern(id, json::array({"e9"}), "2025-02-01T00:00:00Z"); });
  }
}

// SQLite would go on counting past the largest integer in floating-point,
// a count that no read takes.
TEST_F(RecordValuesTest, ACountAtItsLargestValueIsNotCountedOn) {
  raw_exec("UPDATE patterns SET occurrence_count = 9223372036854775807");
  const std::vector<json> before = snapshot();
  try {
    store_.increment_pattern(pattern_id_, json::array({"e9"}), "2025-02-01T00:00:00Z");
    ADD_FAILURE() << "counted";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), db_path().string() + ": table patterns, pattern_id '" + pattern_id_ +
                                         "': occurrence_count is 9223372036854775807, its largest value: one "
                                         "more occurrence would pass it");
  }
  EXPECT_EQ(snapshot(), before);
  raw_exec("UPDATE patterns SET occurrence_count = 9223372036854775806");
  store_.increment_pattern(pattern_id_, json::array(), "2025-02-01T00:00:00Z");
  EXPECT_EQ((*store_.get_pattern(pattern_id_))["occurrence_count"], INT64_MAX);
}

// The kinds follow the schema script, column by column: every column has
// one, the table holds no other, and null is written exactly where a read
// takes it back or the column's NOT NULL constraint refuses it as the
// statement runs (an id with none, whose PRIMARY KEY lets SQLite keep the
// null, takes no null; nor does a JSON column, which keeps the text null).
// Names are found as SQLite finds them, in either case.
TEST(StoredColumns, EveryColumnHasAKindAndTakesNullOnlyWhereItIsReadOrRefused) {
  const tavren_test::TempDir temp;
  sqlite::Database db((temp / "schema.db").string());
  db.exec(kSchemaScript);
  std::size_t columns = 0;
  for (const char* table : kStoreTables) {
    sqlite::Statement info(db, std::string("SELECT name, \"notnull\" FROM pragma_table_info('") + table + "')",
                           "test");
    while (info.step()) {
      const std::string column = info.column(0).get<std::string>();
      const bool not_null = info.column(1).get<int>() != 0;
      SCOPED_TRACE(std::string(table) + "." + column);
      const StoredKind kind = stored_kind(table, column);
      EXPECT_NE(kind, StoredKind::kAny);
      EXPECT_EQ(writable(table, column, nullptr), holds(kind, nullptr) || (not_null && !is_json(kind)));
      ++columns;
    }
  }
  EXPECT_EQ(columns, stored_columns().size());
  const StoredColumn* sources = stored_column("PATTERNS", "Sources");
  ASSERT_NE(sources, nullptr);
  EXPECT_EQ(sources->table, "patterns");
  EXPECT_EQ(sources->column, "sources");
  EXPECT_EQ(stored_column("pattern", "sources"), nullptr);
}

}  // namespace
}  // namespace ormatel
