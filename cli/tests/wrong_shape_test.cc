// The built `tavren` on a work directory where a file that an earlier phase
// wrote holds JSON of the wrong shape: a map where a list belongs, or a
// signal with a value the phase cannot use. The command ends with exit code
// 1 and one error line that names the file, and the element there when one
// is at fault; the files of the earlier runs, the knowledge base among them,
// stay as they were, and phase 4 makes no knowledge base where there was
// none, nor writes its schema into an empty file or migrates an older one.
// A value that every phase can use, though it looks like a refused one (a
// lone surrogate in an event reference), passes them all.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/json.h"
#include "event_text.h"
#include "shared_workdir.h"
#include "workdir_check.h"

namespace tavren_test {
namespace {

namespace fs = std::filesystem;
using core::json;

// The index of the first signal of `signals` (ci's) that phase 5 keeps: not
// degenerate, its measure from 1.5 either way, and a build time's not beyond
// 100000.
std::optional<std::size_t> first_significant(const json& signals) {
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const json& deviation = signals[i]["deviation"];
    if (deviation["degenerate"] == true || !deviation["measure"].is_number()) continue;
    const double size = std::fabs(deviation["measure"].get<double>());
    if (size >= 1.5 && (signals[i]["metric"] != "run_duration" || size <= 100000)) return i;
  }
  return std::nullopt;
}

// The names of the files beside the knowledge base (its WAL and index, as
// the earlier runs left them).
std::set<std::string> beside_knowledge_base(const fs::path& phase4) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(phase4)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("knowledge.db", 0) == 0 && name != "knowledge.db") names.insert(name);
  }
  return names;
}

// The knowledge base as a release before the column repo_count wrote it.
std::string older_layout(const fs::path& db, const fs::path& scratch) {
  const fs::path copy = scratch / "older.db";
  fs::remove(copy);
  fs::copy_file(db, copy);
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open(copy.c_str(), &conn), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(conn, "ALTER TABLE patterns DROP COLUMN repo_count", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(conn);
  sqlite3_close(conn);
  std::string bytes = core::read_file(copy);
  fs::remove(copy);
  return bytes;
}

TEST(WrongShape, AFileOfTheWrongShapeEndsItsPhaseNamingWhereItLies) {
  const CaseFolder case_folder;
  const fs::path& base = case_folder.path();
  const fs::path dir = base / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  const Files before = output_files(dir);
  const fs::path ci = dir / "phase2" / "ci_signals.json";
  const fs::path explanations = dir / "phase3" / "explanations.json";
  const fs::path db = dir / "phase4" / "knowledge.db";

  // The ci file with one value of its first reported signal changed.
  const json ci_signals = json::parse(core::read_file(ci));
  const std::optional<std::size_t> reported = first_significant(ci_signals);
  ASSERT_TRUE(reported) << "the first run should report a ci signal";
  auto ci_with = [&](const char* key, const char* inner, const json& value) {
    json signals = ci_signals;
    json& signal = signals[*reported];
    (inner == nullptr ? signal[key] : signal[key][inner]) = value;
    return core::to_indented(signals);
  };
  const std::string element = ci.string() + " element " + std::to_string(*reported + 1) + ": ";
  // A metric and a family that end in a lone surrogate escape, as the JSON
  // reader keeps it: texts that the knowledge base's lists of metrics and
  // sources refuse, so every phase refuses them where it reads the signal.
  // RapidJSON, which reads the signals of phase 2's shape, takes a lone low
  // surrogate; the JSON reader of the other signals, a high one too.
  const std::string metric = ci_signals[*reported]["metric"].get<std::string>();
  const std::string low_surrogate = "\xed\xb0\x80", high_surrogate = "\xed\xa0\x80";
  const std::string metric_not_utf8 = element + "'metric' holds '" + metric +
                                      "\\xed\\xb0\\x80', a text that is not valid UTF-8 at offset " +
                                      std::to_string(metric.size());
  json numbered = json::parse(core::read_file(explanations));
  numbered[0]["summary"] = 5;
  const std::string summary_is_a_number = core::to_indented(numbered);

  // An event that every phase refuses, which phase 4 reads as it discovers.
  const fs::path refused_event = dir / "events" / "zz_refused.json";
  const std::string refused_event_text =
      R"({"event_id": false, "source_family": "ci", "source_type": "github_actions", "payload": {}})";
  const std::string refused_event_error = refused_event.string() + " (event false): event_id must be a text, not boolean";
  const std::string older = older_layout(db, base / "scratch");
  // What is at phase4/knowledge.db while the command runs: the first run's,
  // nothing, an empty file, or one of the older layout.
  enum class Kb { kFirstRun, kNone, kEmpty, kOlder };
  const struct {
    const char* name;
    std::string command;
    fs::path input;
    std::string text;
    Kb kb;
    std::string error;  // the whole line after "tavren: error: "
  } cases[] = {
      {"phase 3 on a signal file holding an empty map", "phase3", ci, "{}", Kb::kFirstRun,
       ci.string() + " must hold a list of signals, not object"},
      {"phase 4 on a signal file holding an empty map", "phase4", ci, "{}", Kb::kFirstRun,
       ci.string() + " must hold a list of signals, not object"},
      {"phase 4 on explanations holding an empty map", "phase4", explanations, "{}", Kb::kFirstRun,
       explanations.string() + " must hold a list of explanations, not object"},
      {"phase 4 on explanations holding an empty map, without a knowledge base", "phase4", explanations, "{}",
       Kb::kNone, explanations.string() + " must hold a list of explanations, not object"},
      // Nothing is written to the knowledge base before the run has read and
      // checked every input: no schema into an empty file, no column added
      // to an older one.
      {"phase 4 on a signal file holding an empty map, with an empty knowledge base", "phase4", ci, "{}", Kb::kEmpty,
       ci.string() + " must hold a list of signals, not object"},
      {"phase 4 on explanations holding an empty map, with a knowledge base of the older layout", "phase4",
       explanations, "{}", Kb::kOlder, explanations.string() + " must hold a list of explanations, not object"},
      {"phase 4 on an event it refuses, with an empty knowledge base", "phase4", refused_event, refused_event_text,
       Kb::kEmpty, refused_event_error},
      {"phase 4 on an event it refuses, with a knowledge base of the older layout", "phase4", refused_event,
       refused_event_text, Kb::kOlder, refused_event_error},
      {"phase 4 on an event it refuses, without a knowledge base", "phase4", refused_event, refused_event_text,
       Kb::kNone, refused_event_error},
      // Phase 4 refuses what phase 5 would, though it reads no summary
      // without the language-model descriptions: it would count a run on a
      // file that phase 5 then refuses.
      {"phase 4 on an explanation whose summary is a number", "phase4", explanations, summary_is_a_number,
       Kb::kFirstRun,
       explanations.string() + " element 1: 'summary' must be a text, not number"},
      {"phase 5 on an explanation whose summary is a number", "phase5", explanations, summary_is_a_number,
       Kb::kFirstRun,
       explanations.string() + " element 1: 'summary' must be a text, not number"},
      {"phase 5 on a reported signal whose baseline mean is a list", "phase5", ci,
       ci_with("baseline", "mean", json::array({1})), Kb::kFirstRun, element + "baseline.mean must be a number, not array"},
      {"phase 5 on a reported signal whose metric is a number", "phase5", ci, ci_with("metric", nullptr, 143),
       Kb::kFirstRun,
       element + "'metric' must be a text, not number"},
      {"phase 5 on a reported signal whose event_ref is a number", "phase5", ci, ci_with("event_ref", nullptr, 5),
       Kb::kFirstRun, element + "'event_ref' must be a text or null, not number"},
      {"phase 3 on a reported signal whose metric holds a lone surrogate", "phase3", ci,
       ci_with("metric", nullptr, metric + low_surrogate), Kb::kFirstRun, metric_not_utf8},
      {"phase 4 on a reported signal whose metric holds a lone surrogate", "phase4", ci,
       ci_with("metric", nullptr, metric + low_surrogate), Kb::kFirstRun, metric_not_utf8},
      {"phase 5 on a reported signal whose metric holds a lone surrogate", "phase5", ci,
       ci_with("metric", nullptr, metric + low_surrogate), Kb::kFirstRun, metric_not_utf8},
      {"phase 4 on a reported signal whose family holds a lone surrogate", "phase4", ci,
       ci_with("engine_id", nullptr, "ci" + high_surrogate), Kb::kFirstRun,
       element + "'engine_id' holds 'ci\\xed\\xa0\\x80', a text that is not valid UTF-8 at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool input_there = fs::exists(c.input);
    const std::string kept_text = input_there ? core::read_file(c.input) : "";
    core::write_file_atomic(c.input, c.text);
    const fs::path kept_db = db.string() + ".kept";
    Files want = before;
    if (c.kb != Kb::kFirstRun) {
      fs::rename(db, kept_db);
      if (c.kb == Kb::kNone) {
        want.erase("phase4/knowledge.db");
      } else {
        core::write_file_atomic(db, c.kb == Kb::kEmpty ? "" : older);
        want["phase4/knowledge.db"] = core::read_file(db);
      }
    }
    // The input as the command meets it.
    const std::string input_name = fs::relative(c.input, dir).generic_string();
    if (want.count(input_name)) want[input_name] = c.text;
    const std::set<std::string> beside = beside_knowledge_base(db.parent_path());
    const Outcome o = run_tavren({c.command, dir.string()}, base / "scratch");
    // Nothing is made beside the knowledge base either.
    EXPECT_EQ(beside_knowledge_base(db.parent_path()), beside);
    Files after = output_files(dir);
    after.erase("phase4/knowledge.db.kept");
    for (const std::string& change : changed_files(want, after)) ADD_FAILURE() << change;
    if (c.kb != Kb::kFirstRun) {
      fs::remove(db);
      fs::rename(kept_db, db);
    }
    if (input_there) {
      core::write_file_atomic(c.input, kept_text);
    } else {
      fs::remove(c.input);
    }
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(lines_of(o.err), std::vector<std::string>{"tavren: error: " + c.error}) << o.err;
    for (const std::string& problem : sanitizer_reports(o.err)) ADD_FAILURE() << problem;
  }
}

// An event reference is kept as a text, never in a list of the knowledge
// base: one that ends in a lone surrogate escape, as a cut event id may, is
// taken by every phase, which the refusal of such a metric or family must
// not reach.
TEST(WrongShape, ASignalWhoseEventRefHoldsALoneSurrogateIsTakenByEveryPhase) {
  const CaseFolder case_folder;
  const fs::path& base = case_folder.path();
  const fs::path dir = base / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  const fs::path ci = dir / "phase2" / "ci_signals.json";
  json signals = json::parse(core::read_file(ci));
  const std::optional<std::size_t> reported = first_significant(signals);
  ASSERT_TRUE(reported) << "the first run should report a ci signal";
  signals[*reported]["event_ref"] = signals[*reported]["event_ref"].get<std::string>() + "\xed\xb0\x80";
  core::write_file_atomic(ci, core::to_indented(signals));
  for (const char* phase : {"phase3", "phase4", "phase5"}) {
    SCOPED_TRACE(phase);
    const Outcome o = run_tavren({phase, dir.string()}, base / "scratch");
    EXPECT_EQ(o.code, 0) << o.err;
    for (const std::string& problem : sanitizer_reports(o.err)) ADD_FAILURE() << problem;
  }
}

// A row that phase 5 reads and would refuse, here a value its column does not
// hold, in a row that phase 4 itself has no reason to read (a pattern it
// neither finds again nor expires, an artifact of a batch it does not
// recognise): phase 4 reads every such row before it commits, so `tavren run`
// ends there, with exit code 1 and the knowledge base and every file as they
// were, rather than after phase 4 has counted the run.
TEST(WrongShape, ARowThatPhaseFiveWouldRefuseEndsPhaseFourBeforeItCommits) {
  const CaseFolder case_folder;
  const fs::path& base = case_folder.path();
  const fs::path dir = base / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  const fs::path db = dir / "phase4" / "knowledge.db";
  const std::string kept = core::read_file(db);
  const std::string pattern_columns =
      "INSERT INTO patterns (pattern_id, fingerprint, scope, discovery_method, pattern_type, sources, metrics, "
      "occurrence_count, first_seen, last_seen, confidence_tier, confidence_status, created_at, updated_at) VALUES ";
  const std::string now = "'2099-01-01T00:00:00Z'";
  const struct {
    const char* name;
    std::string insert;
    std::string error;  // after "tavren: error: <db>: "
  } cases[] = {
      {"a local Knowledge Artifact whose support_count is a text",
       "INSERT INTO knowledge (knowledge_id, derived_from, fingerprint, scope, pattern_type, sources, metrics, "
       "description_statistical, support_count, first_seen, last_seen, approval_method, approval_timestamp, "
       "created_at) VALUES ('k-bad', NULL, 'f-bad', 'local', 'co_occurrence', '[\"x\"]', '[\"y\"]', 'd', 'many', " +
           now + ", " + now + ", 'automatic', " + now + ", " + now + ")",
       "table knowledge, knowledge_id 'k-bad': support_count must be"},
      {"a community Pattern Object whose occurrence_count is a text",
       pattern_columns + "('p-community', 'f-c', 'community', 'statistical', 'co_occurrence', '[\"x\"]', " +
           "'[\"y\"]', 'three', " + now + ", " + now + ", 'statistical', 'emerging', " + now + ", " + now + ")",
       "table patterns, pattern_id 'p-community': occurrence_count must be"},
      {"a local Pattern Object whose sources are no list",
       pattern_columns + "('p-local', 'f-l', 'local', 'statistical', 'co_occurrence', '\"x\"', '[\"y\"]', 3, " +
           now + ", " + now + ", 'statistical', 'emerging', " + now + ", " + now + ")",
       "table patterns, pattern_id 'p-local': sources must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(conn, c.insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    const Files before = output_files(dir);
    const KbRows rows = kb_rows(db);
    const Outcome o = run_tavren({"run", dir.string()}, base / "scratch");
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.out, "");
    const std::vector<std::string> err = lines_of(o.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back().rfind("tavren: error: " + db.string() + ": " + c.error, 0), 0u) << o.err;
    EXPECT_EQ(o.err.find("phase 4: "), std::string::npos) << "phase 4 ended: " << o.err;
    for (const std::string& problem : sanitizer_reports(o.err)) ADD_FAILURE() << problem;
    // Phases 2 and 3 ran again (explanations.json with its new time); the
    // knowledge base, the summary and the advisory are as they were.
    const Files after = output_files(dir);
    for (const char* folder : {"phase4", "phase5"}) {
      for (const std::string& change : changed_files(output_files(before, folder), output_files(after, folder))) {
        ADD_FAILURE() << change;
      }
    }
    EXPECT_EQ(kb_rows(db).rows, rows.rows);
    // Phase 5 alone refuses the row as phase 4 did.
    const Outcome five = run_tavren({"phase5", dir.string()}, base / "scratch");
    EXPECT_EQ(five.code, 1);
    EXPECT_EQ(lines_of(five.err).back(), err.back());
    core::write_file_atomic(db, kept);
  }
}

}  // namespace
}  // namespace tavren_test
