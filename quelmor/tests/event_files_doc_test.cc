// docs/event-files.md tells whoever writes the event files what an event
// holds: its keys, the families with the values that pick their events, the
// payload keys each family's metrics read, and complete events. These tests
// hold that text to the code, so that neither can change without the other.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "quelmor/family_metrics.h"
#include "quelmor/quelmor.h"
#include "workdir/event_commit.h"
#include "workdir/event_rules.h"
#include "workdir/record_rules.h"
#include "workdir/event_time.h"
#include "workdir/families.h"

namespace quelmor {
namespace {

using core::json;

std::string event_files_doc() {
  std::ifstream in(TAVREN_EVENT_FILES_DOC, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The cells of a table row "| a | b |", trimmed.
std::vector<std::string> cells_of(const std::string& row) {
  std::vector<std::string> cells;
  std::size_t at = 1;
  for (std::size_t bar; (bar = row.find('|', at)) != std::string::npos; at = bar + 1) {
    std::string cell = row.substr(at, bar - at);
    cell.erase(0, cell.find_first_not_of(' '));
    cell.erase(cell.find_last_not_of(' ') + 1);
    cells.push_back(cell);
  }
  return cells;
}

// The rows of the table whose header begins `header`, less its rule line.
std::vector<std::vector<std::string>> table(const std::string& section, const std::string& header) {
  std::vector<std::vector<std::string>> rows;
  bool in_table = false;
  for (const std::string& line : lines_of(section)) {
    if (!in_table) {
      in_table = line.rfind(header, 0) == 0;
      continue;
    }
    if (line.empty() || line[0] != '|') break;
    if (line.rfind("|---", 0) != 0) rows.push_back(cells_of(line));
  }
  return rows;
}

// `cell` less what it says in parentheses.
std::string outside_parentheses(const std::string& cell) {
  std::string out;
  int depth = 0;
  for (const char c : cell) {
    depth += c == '(';
    if (depth == 0) out += c;
    depth -= c == ')' && depth > 0;
  }
  return out;
}

// The texts between backticks in `cell`.
std::vector<std::string> quoted(const std::string& cell) {
  std::vector<std::string> out;
  for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string::npos) break;
    out.push_back(cell.substr(open + 1, close - open - 1));
    open = close;
  }
  return out;
}

std::string metric_list(std::string_view family) {
  std::string list;
  for (const workdir::SignalMetric& m : workdir::SIGNAL_METRICS) {
    if (m.family == family) list += (list.empty() ? "" : ", ") + std::string(m.name);
  }
  return list;
}

// The table of keys is the work directory's own table of the keys
// every event may hold (the rows of EVENT_RULES for every event that name a
// key of the event itself): the same keys in the same order, and where the
// rules refuse another kind, the kind they take.
TEST(EventFilesDocTest, TheEventKeysAreTheOnesTheSystemReads) {
  const std::string section = event_files_doc();
  ASSERT_FALSE(section.empty()) << "cannot read " << TAVREN_EVENT_FILES_DOC;
  std::vector<const workdir::KeyRule*> keys;
  for (const workdir::KeyRule& rule : workdir::EVENT_RULES.keys) {
    if (rule.applies == workdir::Applies::kEvery && rule.path.find_first_of(".[") == std::string_view::npos) {
      keys.push_back(&rule);
    }
  }
  const auto rows = table(section, "| key | kind | required |");
  ASSERT_EQ(rows.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const workdir::KeyRule& key = *keys[i];
    SCOPED_TRACE(std::string(key.path));
    ASSERT_GE(rows[i].size(), 2u);
    EXPECT_EQ(rows[i][0], "`" + std::string(key.path) + "`");
    if (key.kinds == workdir::kAnyKind) continue;  // any kind picks no family: passed over
    // The kind, maybe with its form after a comma ("text, ISO-8601").
    const std::string kind = std::string(key.wanted.substr(key.wanted.find(' ') + 1));
    const std::string& shown = rows[i][1];
    EXPECT_TRUE(shown == kind || shown.rfind(kind + ",", 0) == 0) << shown;
  }
}

// Each family's row names it, its source family and type as the family
// table does, and its metrics in the order phase 2 emits them; every payload
// key it says the metrics read changes them when it is set.
TEST(EventFilesDocTest, TheFamilyTableIsTheCodes) {
  const auto rows = table(event_files_doc(), "| family | `source_family` |");
  ASSERT_EQ(rows.size(), workdir::kFamilyCount);
  for (std::size_t i = 0; i < workdir::kFamilyCount; ++i) {
    const workdir::SignalFamily& family = workdir::SIGNAL_FAMILIES[i];
    const std::vector<std::string>& row = rows[i];
    SCOPED_TRACE(std::string(family.name));
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0], "`" + std::string(family.name) + "`");
    EXPECT_EQ(row[1], "`\"" + std::string(family.source_family) + "\"`");
    EXPECT_EQ(row[2].rfind("`\"" + std::string(family.source_type) + "\"`", 0), 0u) << row[2];
    EXPECT_EQ(row[5], metric_list(family.name));

    const FamilyMetrics* metrics = find_family_metrics(family.name);
    if (metrics == nullptr) continue;  // git: its metrics need a window of commits
    // The keys themselves: what the parentheses say of them (values, the
    // keys of a list's maps) is not one.
    for (const std::string& path : quoted(outside_parentheses(row[3]))) {
      SCOPED_TRACE(path);
      // A tree depth counts only for the ecosystems that report one.
      json context = path == "snapshot.max_depth" ? json{{"ecosystem", "npm"}} : json::object();
      json set = context;
      json value = 7;
      if (path == "conclusion" || path == "status") value = "failure";
      if (path == "ecosystem") value = "npm";
      if (path == "is_prerelease" || path == "is_unhandled") value = true;
      if (path == "findings") value = json::array({{{"fixed_version", "2.0"}}});
      const std::size_t dot = path.find('.');
      if (dot == std::string::npos) {
        set[path] = value;
      } else {
        set[path.substr(0, dot)][path.substr(dot + 1)] = value;
      }
      const json without = metrics->metric_fn({{"event_id", "e"}, {"payload", context}});
      const json with = metrics->metric_fn({{"event_id", "e"}, {"payload", set}});
      EXPECT_NE(core::to_store(with), core::to_store(without)) << "the metrics do not read it";
    }
  }
}

// The JSON examples of the text, in order.
std::vector<json> examples(const std::string& section) {
  std::vector<json> out;
  for (std::size_t open = section.find("```json\n"); open != std::string::npos;
       open = section.find("```json\n", open + 1)) {
    const std::size_t close = section.find("```", open + 8);
    out.push_back(core::parse_json(section.substr(open + 8, close - open - 8)));
  }
  return out;
}

// The example events are ones that phase 2 judges, that every phase takes,
// and that phases 4 and 5 place in time and tie to their commit as the text
// says: a CI run and the commit that triggered it.
TEST(EventFilesDocTest, TheExampleEventsAreOnesThePhasesRead) {
  const std::vector<json> events = examples(event_files_doc());
  ASSERT_EQ(events.size(), 2u);
  for (const json& event : events) {
    ASSERT_TRUE(event.is_object());
    for (const char* key : {"event_id", "source_family", "source_type", "observed_at", "payload"}) {
      EXPECT_TRUE(event.contains(key)) << key;
    }
    EXPECT_NO_THROW(workdir::check_event("example.json", event));
  }

  const json& run = events[0];
  const FamilyMetrics* metrics = find_family_metrics(run["source_family"].get<std::string>());
  ASSERT_NE(metrics, nullptr);
  EXPECT_EQ(run["source_type"], metrics->family->source_type);
  EXPECT_EQ(core::to_store(metrics->metric_fn(run)), R"({"run_duration": 342.5, "run_failed": 0.0})");
  EXPECT_EQ(workdir::event_time(run), "2024-05-01T09:58:12Z");

  const json& commit = events[1];
  const workdir::SignalFamily& git = workdir::family("git");
  EXPECT_EQ(commit["source_family"], git.source_family);
  EXPECT_EQ(commit["source_type"], git.source_type);
  EXPECT_EQ(Quelmor::_git_commit_input(commit).paths,
            (std::vector<std::string>{"src/schema/cache.py", "src/schema/parser.py", "tests/test_schema.py"}));
  EXPECT_EQ(workdir::event_time(commit), commit["payload"]["committed_at"]);
  // The run names the commit the commit names itself by.
  const json* triggered_by = workdir::event_commit(run).commit;
  ASSERT_NE(triggered_by, nullptr);
  EXPECT_EQ(*triggered_by, *workdir::event_commit(commit).commit);
  EXPECT_EQ(commit["attestation"]["commit_hash"], *triggered_by);
}

}  // namespace
}  // namespace quelmor
