// `tavren run` and `tavren verify`, the built binary, on texts from outside
// that would act on the terminal they are printed on: an event time that
// sets the terminal's title, a stored description and a previous advisory
// with escapes and a forged report line, and lone surrogates ("\ud800", as cut
// UTF-16 text gives) among them. What either command prints, and every text
// file of phase 5, holds no control character but the line feeds between its
// lines and is UTF-8; the JSON files keep the surrogate's escape.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/printable.h"
#include "core/utf8.h"
#include "event_text.h"
#include "shared_workdir.h"
#include "workdir_check.h"

namespace tavren_test {
namespace {

namespace fs = std::filesystem;

// What in `text` could act on a terminal or is no text, one line each.
std::vector<std::string> unsafe_bytes(const std::string& name, const std::string& text) {
  std::vector<std::string> problems;
  if (core::utf8_error_offset(text) != std::string::npos) problems.push_back(name + " is not UTF-8");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if ((c < 0x20 && c != '\n') || c == 0x7f || c1) {
      problems.push_back(name + " holds control byte " + std::to_string(c) + " at " + std::to_string(i));
      break;
    }
  }
  return problems;
}

// A Knowledge Artifact on the generated commits' files_touched whose language
// model description clears the screen, forges a line and ends in a lone
// surrogate.
void store_hostile_knowledge(const fs::path& db_path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO knowledge (knowledge_id, fingerprint, scope, pattern_type, sources, "
                               "metrics, description_statistical, description_semantic, support_count, first_seen, "
                               "last_seen, approval_method, approval_timestamp, created_at) VALUES ('k-hostile', "
                               "'feedfacefeedface', 'local', 'co_occurrence', '[\"git\"]', '[\"files_touched\"]', "
                               "'plain', ?, 10, '2025-01-01', '2025-01-01', 'automatic', '2025-01-01', '2025-01-01')",
                               -1, &insert, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  const std::string description = "\x1b[2J\x1b[31mBig commits\nRESOLVED: forged\r\xed\xa0\x80";
  sqlite3_bind_text(insert, 1, description.data(), static_cast<int>(description.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

TEST(OutsideText, NeitherRunNorVerifyPrintsAControlCharacterOrBytesThatAreNoText) {
  const CaseFolder folder;
  const fs::path& base = folder.path();
  const fs::path dir = base / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  store_hostile_knowledge(dir / "phase4" / "knowledge.db");

  // Two commits far larger than any generated one, so both are significant and
  // their times bound the period: one sets the terminal's title, the other is
  // a lone surrogate.
  const std::string files = R"({"commit_hash": "c1", "files": ["a")" + many_paths() + "]";
  core::write_file_atomic(dir / "events" / "zz1.json",
                          commit_text("title", files + R"(, "committed_at": "\u001b]0;pwned\u0007x"})",
                                      R"(, "attestation": {"commit_hash": "c1"})"));
  core::write_file_atomic(dir / "events" / "zz2.json",
                          commit_text("lone", files + R"(, "committed_at": "\ud800"})",
                                      R"(, "attestation": {"commit_hash": "c2"})"));

  const Outcome run = run_tavren({"run", dir.string()}, base / "scratch");
  ASSERT_EQ(run.code, 0) << run.err;
  for (const std::string& problem : sanitizer_reports(run.err)) ADD_FAILURE() << problem;
  const std::string summary = core::read_file(dir / "phase5" / "summary.txt");
  EXPECT_EQ(run.out, summary + "\n");
  EXPECT_EQ(lines_of(summary)[1], "Period:  ]0;pwned  to \ufffd");
  EXPECT_NE(summary.find("Big commits RESOLVED: forged \ufffd"), std::string::npos) << summary;
  const std::string advisory = core::read_file(dir / "phase5" / "advisory.json");
  EXPECT_NE(advisory.find(R"("to": "\ud800")"), std::string::npos);

  // A previous advisory whose identifier clears the screen and whose changes
  // forge a line and carry a lone surrogate; none of them is current, so all
  // are listed as resolved.
  const fs::path previous = base / "before.json";
  core::write_file_atomic(previous, R"({"advisory_id": "\u001b[2J\u001b[Habc", "changes": [)"
                                    R"({"family": "git\nRESOLVED: forged", "metric": "\u001b]0;pwned\u0007", )"
                                    R"("deviation_stddev": 3.0}, {"family": "ci", "metric": "x\udc00", )"
                                    R"("deviation_stddev": 2.0}]})");
  const Outcome verify = run_tavren({"verify", dir.string(), "--previous", previous.string()}, base / "scratch");
  ASSERT_EQ(verify.code, 0) << verify.err;
  const std::string report = core::read_file(dir / "phase5" / "verification.txt");
  EXPECT_EQ(verify.out, report + "\n");
  int resolved_headers = 0;
  for (const std::string& line : lines_of(report)) resolved_headers += line.rfind("RESOLVED:", 0) == 0;
  EXPECT_EQ(resolved_headers, 1) << report;
  EXPECT_NE(report.find("Comparing:  [2J [Ha"), std::string::npos) << report;
  EXPECT_NE(report.find("/ x\ufffd \u2014 back to normal"), std::string::npos) << report;
  EXPECT_NE(core::read_file(dir / "phase5" / "verification.json").find(R"("metric": "x\udc00")"), std::string::npos);

  std::vector<std::string> problems;
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"run's output", run.out}, {"verify's output", verify.out}}) {
    for (const std::string& p : unsafe_bytes(name, text)) problems.push_back(p);
  }
  for (const char* name : {"summary.txt", "chat.txt", "investigation_prompt.txt", "verification.txt"}) {
    for (const std::string& p : unsafe_bytes(name, core::read_file(dir / "phase5" / name))) problems.push_back(p);
  }
  for (const std::string& problem : problems) ADD_FAILURE() << problem;
}

// Names from outside on standard error: a work directory and an event file
// whose names hold a line separator and bidirectional controls (which would
// break the line or reverse what follows on a terminal), and an expired
// accepted entry whose metric holds one. Every line that names them, a
// progress line, an error or a warning, shows them escaped.
TEST(OutsideText, NamesOnStandardErrorAreEscaped) {
  const CaseFolder folder;
  const fs::path& base = folder.path();
  const std::string odd = "work\u2028\u202eevil\u2066x";
  const std::string shown = "work\\u2028\\u202eevil\\u2066x";
  const fs::path dir = base / odd;
  generate_events(dir, 30, 3);
  core::write_file_atomic(dir / "accepted_deviations.json",
                          R"([{"family": "ci", "metric": "run_duration\u2029\u202d", "expires_at": "2020-01-01"}])");

  // A line is clean when escaping leaves it as it is.
  auto expect_clean = [](const Outcome& o) {
    for (const std::string& line : lines_of(o.err)) EXPECT_EQ(core::printable(line), line);
    for (const std::string& problem : sanitizer_reports(o.err)) ADD_FAILURE() << problem;
  };
  const Outcome run = run_tavren({"run", dir.string()}, base / "scratch");
  ASSERT_EQ(run.code, 0) << run.err;
  expect_clean(run);
  const std::vector<std::string> err = lines_of(run.err);
  ASSERT_EQ(err.size(), 5u) << run.err;
  for (const std::string& line : err) EXPECT_NE(line.find(shown), std::string::npos) << line;
  EXPECT_EQ(err[3], "tavren: removed expired entry 1 (ci/run_duration\\u2029\\u202d, expires_at 2020-01-01) from " +
                        (base / shown / "accepted_deviations.json").string());

  core::write_file_atomic(dir / "events" / "bad\u2066.json", "{");
  const Outcome bad = run_tavren({"phase2", dir.string()}, base / "scratch");
  EXPECT_EQ(bad.code, 1);
  expect_clean(bad);
  EXPECT_EQ(lines_of(bad.err).back().rfind("tavren: error: " + (base / shown / "events" / "bad\\u2066.json").string() +
                                               ": invalid JSON at offset 1: ",
                                           0),
            0u)
      << bad.err;

  const Outcome missing = run_tavren({"run", (base / "gone\u202e").string()}, base / "scratch");
  EXPECT_EQ(missing.code, 2);
  expect_clean(missing);
  EXPECT_EQ(lines_of(missing.err),
            std::vector<std::string>{"tavren: error: " + (base / "gone\\u202e").string() +
                                     " does not exist; see tavren run --help"});
}

}  // namespace
}  // namespace tavren_test
