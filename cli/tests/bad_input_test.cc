// `tavren run`, the built binary, on work directories that hold one kind of
// bad input each, after a first good run has filled every phase folder and
// the knowledge base. Each row says what the run gives: the specified output
// (exit 0) or one error line that names the file (exit 1). Every row also
// checks that the run ends in time, with no sanitizer report, that every JSON
// output is whole, that the outputs of the phase that failed and of the later
// ones are the first run's bytes, and that the knowledge base lost nothing.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/printable.h"
#include "event_text.h"
#include "shared_workdir.h"
#include "workdir_check.h"

namespace tavren_test {
namespace {

namespace fs = std::filesystem;

using Problems = std::vector<std::string>;

struct BadInput {
  const char* name;
  // Added to events/ (file name, bytes) ...
  std::vector<std::pair<std::string, std::string>> files;
  // ... or made there by this, when set (a folder, a FIFO).
  std::function<void(const fs::path& events)> make;
  int code;   // 0: the run completes; 1: it fails; 3: it fails after phase 4 has counted it
  int phase;  // with code 1 or 3: the phase that fails
  // With code 1 or 3: the error line after "tavren: error: ", "<FILE>"
  // standing for the path of the (first) added file, "<COUNTED>" for what
  // ends the line once phase 4 has committed.
  std::string error;
  // With code 0: what the outputs must hold, as problems found.
  std::function<Problems(const fs::path& dir)> holds;
};

Problems file_holds(const fs::path& dir, const std::string& file, const std::vector<std::string>& parts,
                    const std::vector<std::string>& not_parts = {}) {
  Problems problems;
  const std::string text = core::read_file(dir / file);
  for (const std::string& part : parts) {
    if (text.find(part) == std::string::npos) problems.push_back(file + " lacks " + part);
  }
  for (const std::string& part : not_parts) {
    if (text.find(part) != std::string::npos) problems.push_back(file + " holds " + part);
  }
  return problems;
}

Problems join(Problems a, const Problems& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every JSON output holds printable ASCII and line feeds only.
Problems ascii_outputs(const fs::path& dir) {
  Problems problems;
  for (const auto& [name, bytes] : output_files(dir)) {
    if (fs::path(name).extension() != ".json") continue;
    for (char c : bytes) {
      if ((c < 0x20 || c > 0x7e) && c != '\n') {
        problems.push_back(name + " holds a byte outside printable ASCII");
        break;
      }
    }
  }
  return problems;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A testing event observed on day `day` of 2000, before every generated one,
// whose test count is `total` (JSON text).
std::string early_test_run(const std::string& id, int day, const std::string& total) {
  return R"({"event_id": ")" + id + R"(", "source_family": "testing", "source_type": "junit_xml", )"
         R"("observed_at": "2000-01-0)" + std::to_string(day) + R"(T00:00:00Z", "payload": {"summary": {"total": )" +
         total + "}}}";
}

const BadInput kCases[] = {
    {"InvalidJson", {{"zz.json", R"({"event_id": "x",)"}}, {}, 1, 2,
     "<FILE>: invalid JSON at offset 17: Missing a name for object member.", {}},
    {"EmptyFile", {{"zz.json", ""}}, {}, 1, 2, "<FILE>: invalid JSON at offset 0: The document is empty.", {}},
    {"ByteOrderMark", {{"zz.json", "\xef\xbb\xbf" + ci_run_text("x", "{}")}}, {}, 1, 2,
     "<FILE>: invalid JSON at offset 0: a byte-order mark (JSON text is UTF-8 without one)", {}},
    {"JsonList", {{"zz.json", "[" + ci_run_text("x", "{}") + "]"}}, {}, 1, 2,
     "event file <FILE> holds array, not a map", {}},
    {"MissingPayload", {{"zz.json", event_text("x", "ci", "github_actions", R"("attestation": {})")}}, {}, 1, 2,
     "<FILE> (event 'x'): missing key 'payload'", {}},
    {"MissingPayloadOfACommit", {{"zz.json", event_text("x", "version_control", "git", R"("attestation": {})")}}, {}, 1,
     2, "<FILE> (event 'x'): missing key 'payload' in git event", {}},
    {"NullPayload", {{"zz.json", ci_run_text("x", "null")}}, {}, 1, 2, "<FILE> (event 'x'): payload is null, not a map",
     {}},
    {"NullInPlaceOfTiming", {{"zz.json", ci_run_text("x", R"({"timing": null})")}}, {}, 1, 2,
     "<FILE> (event 'x'): payload.timing is null, not a map", {}},
    {"NullInPlaceOfFiles", {{"zz.json", commit_text("x", R"({"files": null})")}}, {}, 1, 2,
     "<FILE> (event 'x'): payload.files must be a list of texts, not null", {}},
    // Phase 2 reads no trigger or attestation for its metrics, but refuses
    // what phases 4 and 5 would refuse of any event, before phase 4 counts
    // the run.
    {"NullInPlaceOfTrigger",
     {{"zz.json", ci_run_text("x", R"({"trigger": null, "timing": {"duration_seconds": 300.0}})")}}, {}, 1, 2,
     "<FILE> (event 'x'): payload.trigger is null, not a map", {}},
    {"NullInPlaceOfAttestation",
     {{"zz.json",
       commit_text("x", R"({"commit_hash": "abc", "files": ["a")" + many_paths() + "]}", R"(, "attestation": null)")}},
     {}, 1, 2, "<FILE> (event 'x'): attestation is null, not a map", {}},
    // Phase 5 shows them with the change; no metric reads them.
    {"CommitMessageOfTheWrongKind",
     {{"zz.json", ci_run_text("x", R"({"trigger": {"commit_sha": "abc", "commit_message": 5}, )"
                                   R"("timing": {"duration_seconds": 300.0}})")}},
     {}, 1, 2, "<FILE> (event 'x'): payload.trigger.commit_message must be a text, not number", {}},
    {"TestCasesOfTheWrongKind",
     {{"zz.json", R"({"event_id": "x", "source_family": "testing", "source_type": "junit_xml", )"
                  R"("observed_at": "2025-01-01T00:00:00Z", "payload": {"summary": {"total": 3}, "cases": [5]}})"}},
     {}, 1, 2, "<FILE> (event 'x'): payload.cases[0] is an integer, not a map", {}},
    // No family takes it, but phase 5 would refuse it once phase 4 had
    // counted the run.
    {"StrayEventWhoseIdIsANumber",
     {{"zz.json", R"({"event_id": 5, "source_family": "CI", "source_type": "github_actions", )"
                  R"("observed_at": "2025-01-01T00:00:00Z", "payload": {}})"}},
     {}, 1, 2, "<FILE> (event 5): event_id must be a text, not number", {}},
    {"StrayCommitWithACommitOfTheWrongKind",
     {{"zz.json", R"({"event_id": "x", "source_family": "version_control", "source_type": "Git", )"
                  R"("observed_at": "2025-01-01T00:00:00Z", "payload": {"trigger": {"commit_sha": ["a"]}}})"}},
     {}, 1, 2, "<FILE> (event 'x'): payload.trigger.commit_sha must be a text, not array", {}},
    {"NanAndInfinity",
     {{"zz1.json", ci_run_text("x", R"({"timing": {"duration_seconds": NaN}})")},
      {"zz2.json",
       event_text("y", "coverage", "coverage_xml", R"("payload": {"line_rate": -Infinity, "branch_rate": Infinity})")},
      {"zz3.json", event_text("z", "testing", "junit_xml",
                         R"("payload": {"summary": {"total": 10}, "execution": {"duration_seconds": 1e400}})")}},
     {}, 0, 0, "",
     [](const fs::path& dir) {
       return join(join(file_holds(dir, "phase2/ci_signals.json", {R"("observed": NaN,)"}),
                        file_holds(dir, "phase2/coverage_signals.json",
                                   {R"("observed": -Infinity,)", R"("observed": Infinity,)"})),
                   file_holds(dir, "phase2/testing_signals.json", {R"("observed": Infinity,)"}));
     }},
    {"IntegerBeyond64Bits",
     {{"zz.json",
       event_text("x", "testing", "junit_xml", R"("payload": {"summary": {"total": 18446744073709551616}})")}},
     {}, 1, 2, "<FILE>: invalid JSON at offset 146: integer 18446744073709551616 is outside the signed 64-bit range",
     {}},
    {"NegativeIntegerBeyond64Bits",
     {{"zz.json",
       event_text("x", "testing", "junit_xml", R"("payload": {"summary": {"failed": -9223372036854775809}})")}},
     {}, 1, 2, "<FILE>: invalid JSON at offset 147: integer -9223372036854775809 is outside the signed 64-bit range",
     {}},
    {"LargestIntegers",
     {{"zz.json", event_text("x", "testing", "junit_xml",
                        R"("payload": {"summary": {"total": 9223372036854775807, "failed": -9223372036854775808}})")}},
     {}, 0, 0, "",
     [](const fs::path& dir) {
       return file_holds(dir, "phase2/testing_signals.json",
                         {R"("observed": 9223372036854775807,)", R"("observed": -1.0,)"});
     }},
    {"Nesting10000Deep", {{"zz.json", ci_run_text("x", R"({"deep": )" + nested(10000) + "}")}}, {}, 1, 2,
     "<FILE>: invalid JSON at offset 1132: nesting deeper than 1000 levels", {}},
    {"RawControlCharacter", {{"zz.json", ci_run_text("x\x01y", "{}")}}, {}, 1, 2,
     "<FILE>: invalid JSON at offset 15: raw control character U+0001 in a text", {}},
    {"InvalidUtf8", {{"zz.json", ci_run_text("x\xff", "{}")}}, {}, 1, 2, "<FILE>: not UTF-8 at offset 15", {}},
    {"NonAsciiAndAstral",
     {{"\xc3\xa9v\xc3\xa9nement-\xf0\x9f\x9a\x80.json",
       commit_text("gx-\xc3\xa9-\xf0\x9f\x9a\x80",
              R"({"commit_hash": "c0ffee", "message": "\u00dcn\u00efc\u00f6d\u00e9 )"
              "\xf0\x9f\x9a\x80 \xe6\x97\xa5\xe6\x9c\xac"
              R"(", "author": "Zo\u00eb", "files": ["src/\u00e9.py", "\ud83d\ude80/x")" + many_paths() + "]}",
              R"(, "attestation": {"commit_hash": "c0ffee"})")}},
     {}, 0, 0, "",
     [](const fs::path& dir) {
       return join(ascii_outputs(dir),
                   join(file_holds(dir, "phase2/git_signals.json", {R"("event_ref": "gx-\u00e9-\ud83d\ude80")"}),
                        file_holds(dir, "phase5/advisory.json",
                                   {R"("commit_message": "\u00dcn\u00efc\u00f6d\u00e9 \ud83d\ude80 \u65e5\u672c")",
                                    R"("\ud83d\ude80/x")"})));
     }},
    {"DotDotAndAbsolutePaths",
     {{"zz.json", commit_text("x",
                         R"({"commit_hash": "abc", "files": ["../../etc/passwd", "/etc/shadow", "a/../../b", "..", )"
                         R"("/", "//x", "")" + many_paths() + "]}",
                         R"(, "attestation": {"commit_hash": "abc"})")}},
     {}, 0, 0, "",
     [](const fs::path& dir) {
       Problems p = file_holds(dir, "phase5/advisory.json", {R"("../../etc/passwd",)", R"("/etc/shadow",)"});
       // Paths are texts to count, never opened: nothing appears beside the work directory.
       for (const fs::directory_entry& e : fs::directory_iterator(dir.parent_path())) {
         const std::string name = e.path().filename().string();
         if (name != "work" && name != "scratch") p.push_back("the run made " + e.path().string());
       }
       return p;
     }},
    {"DuplicateKeys",
     {{"zz.json", R"({"event_id": "a", "event_id": "b", "source_family": "version_control", "source_type": "git", )"
                  R"("observed_at": "2025-01-01T00:00:00Z", "payload": {"files": ["x"], "files": ["a")" +
                      many_paths() + "]}}"}},
     {}, 0, 0, "",
     [](const fs::path& dir) {
       return file_holds(dir, "phase2/git_signals.json", {R"("event_ref": "b")", R"("observed": 121,)"},
                         {R"("event_ref": "a")"});
     }},
    {"RunWithoutEventId", {{"zz.json", ci_run_text("", R"({"timing": {"duration_seconds": 5000.0}})")}}, {}, 0, 0, "",
     [](const fs::path& dir) { return file_holds(dir, "phase2/ci_signals.json", {R"("event_ref": "")"}); }},
    {"CommitWithoutEventId", {{"zz.json", commit_text("", R"({"files": ["a"]})")}}, {}, 1, 2,
     "<FILE>: missing key 'event_id' in judged git event", {}},
    // The id would become the event_ref of its signals, which the later
    // phases read as a text.
    {"EventIdThatIsNoText",
     {{"zz.json", R"({"event_id": false, "source_family": "ci", "source_type": "github_actions", )"
                  R"("observed_at": "2025-01-01T00:00:00Z", "payload": {}})"}},
     {}, 1, 2, "<FILE> (event false): event_id must be a text, not boolean", {}},
    // The first five test runs: the smallest 64-bit integer twice, 0 and 1e308
    // twice. The sixth is judged against a median of 0 and a median absolute
    // deviation of 2^63, which no signal file may hold.
    {"SpreadBeyond64Bits",
     {{"zz6.json", early_test_run("zz6", 6, "7")},
      {"zz1.json", early_test_run("zz1", 1, "-9223372036854775808")},
      {"zz2.json", early_test_run("zz2", 2, "-9223372036854775808")},
      {"zz3.json", early_test_run("zz3", 3, "0")},
      {"zz4.json", early_test_run("zz4", 4, "1e308")},
      {"zz5.json", early_test_run("zz5", 5, "1e308")}},
     {}, 1, 2,
     "<FILE> (event 'zz6'): testing metric total_tests: median absolute deviation or interquartile range beyond the "
     "signed 64-bit integer range",
     {}},
    {"FolderNamedJson", {}, [](const fs::path& events) { fs::create_directory(events / "x.json"); }, 1, 2,
     "<FILE> is a folder, not a regular file", {}},
    {"FifoNamedJson", {}, [](const fs::path& events) { ASSERT_EQ(::mkfifo((events / "x.json").c_str(), 0644), 0); },
     1, 2, "<FILE> is a FIFO, not a regular file", {}},
    {"TimestampsWithOffsetsAndFractions",
     {{"zz1.json", commit_text("t1",
                          R"({"commit_hash": "t1c", "committed_at": "2025-01-01T10:00:00.5-08:00", "files": ["a")" +
                              many_paths() + "]}",
                          R"(, "attestation": {"commit_hash": "t1c"})")},
      {"zz2.json", R"({"event_id": "t2", "source_family": "ci", "source_type": "github_actions", )"
                   R"("observed_at": "2025-01-01T18:00:00.123456789+05:30", )"
                   R"("payload": {"trigger": {"commit_sha": "t1c"}, )"
                   R"("timing": {"created_at": "2025-01-01T18:00:00,25+0530", "duration_seconds": 9000.0}}})"},
      {"zz3.json", R"({"event_id": "t3", "source_family": "ci", "source_type": "github_actions", )"
                   R"("observed_at": "2025-01-02", "payload": {"timing": {"created_at": "2025-13-45T99:99:99Z"}}})"}},
     {}, 0, 0, "",
     [](const fs::path& dir) {
       return file_holds(dir, "phase5/advisory.json",
                         {R"("observed_at": "2025-01-01T10:00:00.5-08:00")",
                          R"("observed_at": "2025-01-01T18:00:00,25+0530")"});
     }},
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputTest : public ::testing::TestWithParam<BadInput> {
 protected:
  const CaseFolder folder_;
  const fs::path base_ = folder_.path();
};

std::string std_lines(const std::string& text, const char* prefix) {
  std::stringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) kept += line + "\n";
  }
  return kept;
}

TEST_P(BadInputTest, GivesItsOutcome) {
  const BadInput& c = GetParam();
  const fs::path dir = base_ / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  const Files before = output_files(dir);
  const KbRows rows_before = kb_rows(dir / "phase4" / "knowledge.db");
  ASSERT_EQ(rows_before.integrity, "ok");
  ASSERT_FALSE(rows_before.pattern_ids.empty()) << "the first run should have stored patterns";

  for (const auto& [name, bytes] : c.files) core::write_file_atomic(dir / "events" / name, bytes);
  if (c.make) c.make(dir / "events");
  const std::string first_file = c.files.empty() ? "x.json" : c.files.front().first;

  const Outcome o = run_tavren({"run", dir.string()}, base_ / "scratch");
  ASSERT_FALSE(o.timed_out) << "the run hung";
  for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
  EXPECT_EQ(o.code, c.code) << o.err;

  const std::string phase_lines = std_lines(o.err, "phase ");
  if (c.code == 0) {
    EXPECT_EQ(std_lines(o.err, "tavren:"), "");
    EXPECT_NE(phase_lines.find("phase 5: "), std::string::npos) << o.err;
    for (const std::string& problem : c.holds(dir)) ADD_FAILURE() << problem;
  } else {
    std::string want = "tavren: error: " + c.error + "\n";
    const std::string file = core::printable((dir / "events" / first_file).string());
    for (std::size_t at; (at = want.find("<FILE>")) != std::string::npos;) want.replace(at, 6, file);
    // A failure after phase 4's commit says that the knowledge base holds the run.
    const std::string counted = " (after the run was committed: " +
                                core::printable((dir / "phase4" / "knowledge.db").string()) +
                                " holds it, so running phase 4 again would count it twice)";
    for (std::size_t at; (at = want.find("<COUNTED>")) != std::string::npos;) want.replace(at, 9, counted);
    EXPECT_EQ(o.err, phase_lines + want);
    EXPECT_EQ(o.out, "");
    // The phases before the failing one ran and wrote; it and the later
    // ones left the first run's files as they were.
    int ran = 0;
    for (int p = 2; p < c.phase; ++p) ran += phase_lines.find("phase " + std::to_string(p) + ": ") != std::string::npos;
    EXPECT_EQ(ran, c.phase - 2) << o.err;
    for (int p = c.phase; p <= 5; ++p) {
      const std::string folder = "phase" + std::to_string(p);
      for (const std::string& change : changed_files(output_files(before, folder), output_files(dir, folder))) {
        ADD_FAILURE() << change;
      }
    }
  }
  for (const std::string& problem : unsound_outputs(dir)) ADD_FAILURE() << problem;
  for (const std::string& problem : lost_rows(rows_before, kb_rows(dir / "phase4" / "knowledge.db"))) {
    ADD_FAILURE() << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(Robustness, BadInputTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// A bad event of a family after git, beside a new commit: phase 2 fails once
// git (and, with --parallel, every family but the bad event's) has made its
// file, and the new commit would change git's. Either way the run fails with
// the family's error, and phase2/ holds the first run's files byte for byte,
// as do the later folders, and nothing beside them.
TEST(BadInputBesideANewCommit, LeavesEveryFileOfPhase2AsItWas) {
  const CaseFolder folder;
  const struct {
    const char* name;
    std::string event;
    const char* family;
    std::string error;  // after the file's path
  } cases[] = {
      {"an error_tracking event whose event_id is a number",
       R"({"event_id": 5, "source_family": "error_tracking", "source_type": "sentry", )"
       R"("observed_at": "2025-01-01T00:00:00Z", "payload": {"stats": {"event_count": 3}}})",
       "error_tracking", " (event 5): event_id must be a text, not number"},
      {"a ci run without payload", event_text("x", "ci", "github_actions", R"("attestation": {})"), "ci",
       " (event 'x'): missing key 'payload'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool parallel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (parallel ? ", --parallel 4" : ""));
      const fs::path dir = folder.path() / ("work" + std::to_string(n++));
      ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
      const Files before = output_files(dir);
      core::write_file_atomic(dir / "events" / "zz1.json",
                              commit_text("late-commit", R"({"commit_hash": "f00d", "files": ["a")" + many_paths() + "]}",
                                          R"(, "attestation": {"commit_hash": "f00d"})"));
      core::write_file_atomic(dir / "events" / "zz2.json", c.event);

      std::vector<std::string> args = {"run", dir.string()};
      if (parallel) args.insert(args.end(), {"--parallel", "4"});
      const Outcome o = run_tavren(args, folder.path() / "scratch");
      ASSERT_FALSE(o.timed_out);
      for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
      EXPECT_EQ(o.code, 1) << o.err;
      const std::string why = (dir / "events" / "zz2.json").string() + c.error;
      const std::string family = c.family;
      EXPECT_EQ(o.err, parallel ? "  [Phase 2] " + family + " failed: " + why +
                                      "\ntavren: error: phase 2 failed for 1 of 10 families (" + family +
                                      "), so it left " + (dir / "phase2").string() + " as it was\n"
                                : "tavren: error: " + why + "\n");
      EXPECT_EQ(o.out, "");
      for (const std::string& change : changed_files(before, output_files(dir))) ADD_FAILURE() << change;
      for (const std::string& problem : unsound_outputs(dir)) ADD_FAILURE() << problem;
    }
  }
}

// An event file that goes bad after phase 2 has read it (a writer that
// rewrites its files in place, a phase run alone): phase 4 refuses it as
// phase 5 does, with the same line naming the file, before it counts the run,
// so the knowledge base keeps its bytes and every phase's files stay as they
// were. Never blocks on a FIFO.
TEST(BadInputAfterPhase2, StopsPhase4AsItStopsPhase5) {
  const CaseFolder folder;
  const fs::path dir = folder.path() / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  const Files before = output_files(dir);
  // One of the first run's events, so that phase 4 would discover or count
  // the same run again.
  const fs::path file = *std::find_if(fs::directory_iterator(dir / "events"), fs::directory_iterator(),
                                      [](const fs::directory_entry& e) { return e.path().extension() == ".json"; });
  const fs::path kept = folder.path() / "kept.json";
  fs::copy_file(file, kept);
  const std::string name = core::printable(file.string());
  const struct {
    const char* label;
    std::function<void()> spoil;
    std::string error;  // after "tavren: error: "
  } cases[] = {
      {"cut short", [&] { core::write_file_atomic(file, "{\"event_id\": "); },
       name + ": invalid JSON at offset 13: Invalid value."},
      {"a list", [&] { core::write_file_atomic(file, "[1]"); }, "event file " + name + " holds array, not a map"},
      {"a trigger that is null",
       [&] {
         core::write_file_atomic(file, R"({"event_id": "late", "source_family": "ci", "source_type": "github_actions", )"
                                       R"("observed_at": "2025-01-01T00:00:00Z", "payload": {"trigger": null}})");
       },
       name + " (event 'late'): payload.trigger is null, not a map"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, name + " is a FIFO, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(file);
    c.spoil();
    for (const char* phase : {"phase4", "phase5"}) {
      const Outcome o = run_tavren({phase, dir.string()}, folder.path() / "scratch");
      ASSERT_FALSE(o.timed_out) << phase;
      for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
      EXPECT_EQ(o.code, 1) << phase << ": " << o.err;
      EXPECT_EQ(o.err, "tavren: error: " + c.error + "\n") << phase;
    }
    fs::remove(file);
    fs::copy_file(kept, file);
    for (const std::string& change : changed_files(before, output_files(dir))) ADD_FAILURE() << change;
  }
}

// A knowledge base that another program wrote into: one cell of one stored
// pattern holds what its column does not. The phase that reads it stops
// with one error line naming the file, the table, the row by its key and the
// column, and changes nothing: the knowledge base keeps every row as it was
// (the bad one included), and the phase's folder keeps the first run's
// files.
TEST(BadKnowledgeBase, ARowThatHoldsWhatItsColumnDoesNotIsNamed) {
  const CaseFolder folder;
  const fs::path dir = folder.path() / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  const fs::path db = dir / "phase4" / "knowledge.db";
  const std::string id = *kb_rows(db).pattern_ids.begin();
  const Files first = output_files(dir);
  fs::copy_file(db, folder.path() / "first.db");
  const struct {
    const char* name;
    const char* phase;
    std::string set;      // the SET clause of the update of pattern `id`
    std::string problem;  // after "<db>: table patterns, pattern_id '<id>'"
  } cases[] = {
      {"a text that is not UTF-8", "phase5", "description_statistical = CAST(X'6f6bff' AS TEXT)",
       ", column description_statistical: text is not valid UTF-8 at offset 2"},
      // SQLite's arithmetic would count it from 0, so the next phase 4 would
      // store 1.
      {"a count that is a text", "phase4", "occurrence_count = 'many'",
       ": occurrence_count must be an integer or null, not string"},
      // It would match nothing, and phase 4 would still count it and promote it.
      {"metrics that are numbers", "phase4", "metrics = '[1,2]'", ": metrics holds number, not a text"},
      // It would be copied into advisory.json.
      {"a strength that is a text", "phase5", "correlation_strength = 'x'",
       ": correlation_strength must be a number or null, not string"},
      // Phase 4 finds the pattern again and would make it live, for phase 5
      // to refuse once phase 4 had committed.
      {"an expired pattern that phase 4 would revive", "phase4", "expired = 1, metrics = '[1]'",
       ": metrics holds number, not a text"},
      // SQLite would count on in floating-point, which no read takes.
      {"a count at its largest value", "phase4", "occurrence_count = 9223372036854775807",
       ": occurrence_count is 9223372036854775807, its largest value: one more occurrence would pass it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(folder.path() / "first.db", db, fs::copy_options::overwrite_existing);
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    const std::string update = "UPDATE patterns SET " + c.set + " WHERE pattern_id = '" + id + "'";
    EXPECT_EQ(sqlite3_exec(conn, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    EXPECT_EQ(sqlite3_changes(conn), 1);
    sqlite3_close(conn);
    const KbRows spoiled = kb_rows(db);

    const Outcome o = run_tavren({c.phase, dir.string()}, folder.path() / "scratch");
    ASSERT_FALSE(o.timed_out);
    for (const std::string& report : sanitizer_reports(o.err)) ADD_FAILURE() << report << "\n" << o.err;
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "tavren: error: " + db.string() + ": table patterns, pattern_id '" + id + "'" + c.problem + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(kb_rows(db).rows, spoiled.rows);
    // The knowledge base is compared by its rows.
    Files want = output_files(first, c.phase), got = output_files(dir, c.phase);
    want.erase("phase4/knowledge.db");
    got.erase("phase4/knowledge.db");
    for (const std::string& change : changed_files(want, got)) ADD_FAILURE() << change;
  }
}

}  // namespace
}  // namespace tavren_test
