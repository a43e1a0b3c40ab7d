// Fix verification: the three result shapes, the record and report it writes,
// and what it refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_group.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/hash.h"
#include "veltran/veltran.h"
#include "workdir.h"

namespace veltran {
namespace {

namespace fs = std::filesystem;
using core::json;
using namespace std::chrono_literals;

// Fixed instant the clock returns from the constructor on, so `generated_at` in the record is
// predictable; the later verify in the first test moves it one hour on and checks the new time.
const core::TimePoint kNow = std::chrono::sys_days{std::chrono::year{2024} / 3 / 10} + 9h;

// Builds one phase 2 signal whose `event_ref` ties it to an event written by `current_workdir`;
// `measure` decides whether it counts, e.g. 1.2 is not significant below while -2.2 is.
json signal(const char* family, const char* metric, const char* ref, json observed, double measure) {
  return {{"engine_id", family},
          {"source_type", family},
          {"metric", metric},
          {"window", {{"type", "rolling"}, {"size", 50}}},
          {"baseline", {{"mean", 4.5}, {"stddev", 1.25}, {"median", 4}, {"mad", 1.0}}},
          {"observed", std::move(observed)},
          {"deviation", {{"measure", measure}, {"unit", "modified_zscore"}, {"degenerate", false}}},
          {"confidence", {{"sample_count", 20}, {"status", "sufficient"}}},
          {"event_ref", ref}};
}

// One advisory change as verify compares it: matched by `family` and `metric`, with
// `deviation_stddev` kept as the earlier value.
json change(const char* family, const char* metric, double deviation) {
  return {{"family", family}, {"metric", metric}, {"deviation_stddev", deviation}};
}

// The current advisory's identifier: its scope, period and number of changes.
std::string current_id(int changes) {
  // Must hash exactly what the run puts into its advisory; the period runs from the CI event's
  // `created_at` to the coverage event's `observed_at`, and `changes` is 3 when all three current
  // signals count.
  return core::content_hash16({{"scope", "tavren-engine"},
                               {"period", {{"from", "2024-03-03T12:00:00Z"}, {"to", "2024-03-05T10:00:00Z"}}},
                               {"changes_count", changes}});
}

// Each test gets its own work directory `dir_` from the base, plus the `write`, `write_json` and
// `write_event` helpers used below.
class VerifyTest : public testing_support::WorkDirTest {
 protected:
  // Pins the clock before any `Veltran` is made, so every record time is derived from `kNow`.
  VerifyTest() { core::set_clock([] { return kNow; }); }

  // A build that is still slow (-2.5), a test count that fell (-3.8) and line
  // coverage that fell (-2.2), each on its own event.
  void current_workdir() const {
    // The CI event's `timing.created_at` sets the period start used in `current_id`, which is
    // earlier than its `observed_at`.
    write_event({{"event_id", "ci1"},
                 {"source_family", "ci"},
                 {"source_type", "github_actions"},
                 {"observed_at", "2024-03-03T12:30:00Z"},
                 {"payload", {{"timing", {{"created_at", "2024-03-03T12:00:00Z"}}}}}});
    write_event({{"event_id", "t1"},
                 {"source_family", "testing"},
                 {"source_type", "junit_xml"},
                 {"observed_at", "2024-03-04T08:00:00Z"},
                 {"payload", json::object()}});
    write_event({{"event_id", "cov1"},
                 {"source_family", "coverage"},
                 {"source_type", "coverage_xml"},
                 {"observed_at", "2024-03-05T10:00:00Z"},
                 {"payload", json::object()}});
    // Each family's signal goes to its own phase2 file; `observed` values are arbitrary, and only
    // the deviation matters to the outcome.
    write_json("phase2/ci_signals.json", json::array({signal("ci", "run_duration", "ci1", 300, -2.5)}));
    write_json("phase2/testing_signals.json", json::array({signal("testing", "total_tests", "t1", 40, -3.8)}));
    write_json("phase2/coverage_signals.json", json::array({signal("coverage", "line_rate", "cov1", 0.61, -2.2)}));
  }

  // The advisory of the earlier run, kept by the user away from phase5/: the
  // files_touched change (now gone) and the build (then -4.25), with line
  // coverage accepted at the time.
  fs::path previous(json advisory) const {
    // Overwrites the same kept file on each call, so a loop can reuse one path with a new advisory
    // each time.
    write_json("kept/advisory-before.json", advisory);
    return dir_ / "kept" / "advisory-before.json";
  }
  json earlier_advisory() const {
    // Against the current data, `git/files_touched` is gone (resolved) and `ci/run_duration` went
    // from -4.25 to -2.5 (persisting and improved, since its magnitude shrank). Coverage is listed
    // in `accepted_metrics`, which is why it comes back as a regression, not as new.
    return {{"advisory_id", "a1b2c3d4e5f60718"},
            {"scope", "tavren-engine"},
            {"summary", {{"accepted_metrics", {"coverage/line_rate"}}}},
            {"changes", {change("git", "files_touched", 3.46), change("ci", "run_duration", -4.25)}}};
  }

  // Reads text as stored, so comparisons below catch any change in layout, not only in content.
  std::string read(const char* name) const { return core::read_file(dir_ / "phase5" / name); }

  // Verification files of an earlier call, to see what a later one leaves.
  void older_verification() const {
    // Deliberately not JSON, so any overwrite by verify is plain to see.
    write("phase5/verification.json", "older record");
    write("phase5/verification.txt", "older report");
  }
  void expect_older_verification() const {
    EXPECT_EQ(read("verification.json"), "older record");
    EXPECT_EQ(read("verification.txt"), "older report");
  }

  // Every file of phase5/ by name, hidden ones included.
  std::map<std::string, std::string> phase5_files() const {
    std::map<std::string, std::string> files;
    // Lists only the top level of phase5/, dot-named leftovers included, so a stray temporary file
    // beside the seven names makes the maps differ.
    for (const auto& e : fs::directory_iterator(dir_ / "phase5")) {
      // Folders get a marker instead of content, since reading them would fail.
      files[e.path().filename().string()] = e.is_directory() ? "a folder" : core::read_file(e.path());
    }
    return files;
  }
  // A file of an earlier call at each of the seven names verify writes.
  void older_files() const {
    // Each run file gets a placeholder naming itself, and the two verification files get theirs
    // next; a later success must differ from these.
    for (const char* name : kRunFiles) write(fs::path("phase5") / name, std::string("older ") + name);
    older_verification();
  }
};

// One earlier advisory yields one entry in each of the four lists.
TEST_F(VerifyTest, ResolvedPersistingNewAndRegressed) {
  current_workdir();
  const fs::path before = previous(earlier_advisory());
  Veltran engine(dir_);
  const json result = engine.verify("tavren-engine", before.string());

  // Three changes now: build, test count and line coverage.
  const std::string after_id = current_id(3);
  // The identifier is the first 16 hex digits of SHA-256 over the two advisory ids in compact JSON
  // with sorted keys. It depends on nothing else, so the second call below keeps it.
  const std::string verification_id =
      core::sha256_hex(R"({"after":")" + after_id + R"(","before":"a1b2c3d4e5f60718"})").substr(0, 16);
  // Written with two-space indentation and keys in this order; rate = resolved / total_before = 1
  // / 2 = 0.5.
  const std::string record = R"({
  "verification_id": ")" + verification_id + R"(",
  "before_advisory_id": "a1b2c3d4e5f60718",
  "after_advisory_id": ")" + after_id + R"(",
  "scope": "tavren-engine",
  "generated_at": "2024-03-10T09:00:00Z",
  "summary": {
    "total_before": 2,
    "resolved": 1,
    "persisting": 1,
    "new": 1,
    "regressions": 1,
    "resolution_rate": 0.5
  },
  "resolved": [
    {
      "family": "git",
      "metric": "files_touched",
      "was_deviation": 3.46
    }
  ],
  "persisting": [
    {
      "family": "ci",
      "metric": "run_duration",
      "was_deviation": -4.25,
      "now_deviation": -2.5,
      "improved": true
    }
  ],
  "new": [
    {
      "family": "testing",
      "metric": "total_tests",
      "deviation_stddev": -3.8
    }
  ],
  "regressions": [
    {
      "family": "coverage",
      "metric": "line_rate",
      "deviation_stddev": -2.2
    }
  ]
})";
  // Both ids are cut to 8 characters. "improving" follows from |-2.5| < |-4.25|. Line coverage
  // reads "was normal before" because the earlier advisory had accepted it.
  const std::string report =
      "Fix Verification Report \u2014 tavren-engine\n"
      "Comparing: a1b2c3d4 \u2192 " +
      after_id.substr(0, 8) +
      "\n"
      "\n"
      "1 of 2 flagged changes resolved.\n"
      "\n"
      "RESOLVED:\n"
      "  \u2705 Version Control / Files Changed \u2014 back to normal\n"
      "\n"
      "STILL UNUSUAL:\n"
      "  \u26a0\ufe0f  CI / Build / Build Duration \u2014 still clearly outside the usual range (improving)\n"
      "\n"
      "NEW OBSERVATIONS:\n"
      "  \U0001f535 Testing / Test Count \u2014 far outside the usual range (new)\n"
      "\n"
      "REGRESSIONS:\n"
      "  \U0001f534 Code Coverage / Line Coverage \u2014 clearly outside the usual range (was normal before)\n"
      "\n"
      "Resolution rate: 50% (1/2)";
  // The files hold exactly the record and report that the result returns.
  EXPECT_EQ(read("verification.json"), record);
  EXPECT_EQ(read("verification.txt"), report);

  const std::string out = (dir_ / "phase5").string();
  // A verified result carries the new advisory, both forms of the verification, and every written
  // path, keyed by format.
  EXPECT_EQ(result, json({{"status", "verified"},
                          {"advisory", json::parse(read("advisory.json"))},
                          {"verification", json::parse(record)},
                          {"verification_text", report},
                          {"formats",
                           {{"json", out + "/advisory.json"},
                            {"human", out + "/summary.txt"},
                            {"chat", out + "/chat.txt"},
                            {"investigation", out + "/investigation_prompt.txt"},
                            {"verification_json", out + "/verification.json"},
                            {"verification_text", out + "/verification.txt"}}}}));
  // The run's advisory id equals the hash recomputed from scope, period and count.
  EXPECT_EQ(result["advisory"]["advisory_id"], after_id);

  // The same pair again, later: the same identifier, a new time.
  core::set_clock([] { return kNow + 1h; });
  // Same engine and same before file, so only the clock differs between the two calls.
  const json again = engine.verify("tavren-engine", before.string());
  EXPECT_EQ(again["verification"]["verification_id"], verification_id);
  EXPECT_EQ(again["verification"]["generated_at"], "2024-03-10T10:00:00Z");
}

// Checks totals and rates against earlier advisories of different shapes.
TEST_F(VerifyTest, RecordCountsAndRates) {
  current_workdir();
  json empty_changes = earlier_advisory();
  // With nothing before, the rate is written as integer 0, not 0.0; testing and ci come out new
  // and coverage a regression, via the accepted list.
  empty_changes["changes"] = json::array();
  // Every pair still flagged; the repeated pair counts once in the diff but
  // twice in total_before.
  json none_resolved = earlier_advisory();
  // `ci/run_duration` appears twice: total_before counts 4 entries, but the pairs give only 3
  // persisting.
  none_resolved["changes"] = {change("ci", "run_duration", -4.25), change("testing", "total_tests", -1.9),
                              change("coverage", "line_rate", 1.6), change("ci", "run_duration", 9.0)};
  json one_resolved = none_resolved;
  // Replacing the duplicate with a pair flagged nowhere now gives 1 resolved of 4, so 0.25, while
  // persisting stays 3.
  one_resolved["changes"][3] = change("git", "dispersion", 2.0);

  const struct {
    const char* name;
    json advisory;
    const char* summary;  // the record's summary as written
  } cases[] = {
      {"empty changes", empty_changes,
       R"({"total_before": 0, "resolved": 0, "persisting": 0, "new": 2, "regressions": 1, "resolution_rate": 0})"},
      {"none of four resolved", none_resolved,
       R"({"total_before": 4, "resolved": 0, "persisting": 3, "new": 0, "regressions": 0, "resolution_rate": 0.0})"},
      {"one of four resolved", one_resolved,
       R"({"total_before": 4, "resolved": 1, "persisting": 3, "new": 0, "regressions": 0, "resolution_rate": 0.25})"},
  };
  Veltran engine(dir_);
  for (const auto& c : cases) {
    // Each case rewrites the same kept path, and the same engine runs each time.
    const json result = engine.verify("tavren-engine", previous(c.advisory).string());
    ASSERT_EQ(result["status"], "verified") << c.name;
    // `to_store` gives the compact one-line form that the expected strings use.
    EXPECT_EQ(core::to_store(result["verification"]["summary"]), c.summary) << c.name;
    // Each call replaces the verification file with its own record.
    EXPECT_EQ(read("verification.json"), core::to_indented(result["verification"])) << c.name;
  }
}

// A path that leads to one of the run's own files reads what this run writes
// there, whatever file was there before (none, below) and by whatever path;
// a verification file is read as it was, since the comparison writes it.
TEST_F(VerifyTest, OwnAdvisoryIsComparedWithItself) {
  current_workdir();
  fs::create_directories(dir_ / "kept");
  // The link target is relative, so it resolves from kept/ into phase5/.
  fs::create_symlink("../phase5/advisory.json", dir_ / "kept" / "link.json");
  Veltran engine(dir_);
  for (const fs::path& own : {dir_ / "phase5" / "advisory.json", dir_ / "kept" / "link.json"}) {
    SCOPED_TRACE(own);
    // Removing the advisory first shows that the comparison uses the file this call writes, not
    // one left on disk.
    fs::remove(dir_ / "phase5" / "advisory.json");
    const json result = engine.verify("tavren-engine", own.string());
    const json& record = result["verification"];
    // Both sides are the same advisory, so all three changes persist and nothing is new.
    EXPECT_EQ(record["before_advisory_id"], record["after_advisory_id"]);
    EXPECT_EQ(
        core::to_store(record["summary"]),
        R"({"total_before": 3, "resolved": 0, "persisting": 3, "new": 0, "regressions": 0, "resolution_rate": 0.0})");
  }

  // The run also writes evidence.json, so removing it beforehand still leaves a file to read;
  // lacking `advisory_id`, it is refused.
  const fs::path evidence = dir_ / "phase5" / "evidence.json";
  fs::remove(evidence);
  try {
    engine.verify("tavren-engine", evidence.string());
    ADD_FAILURE() << "the evidence file passed for an advisory";
  } catch (const core::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "missing key 'advisory_id' in the previous advisory " + evidence.string());
  }

  // Here the before file is the verification record itself: its old content is compared, and only
  // afterwards is it replaced by the new record.
  write_json("phase5/verification.json", earlier_advisory());
  const json result = engine.verify("tavren-engine", (dir_ / "phase5" / "verification.json").string());
  EXPECT_EQ(result["verification"]["before_advisory_id"], "a1b2c3d4e5f60718");
  EXPECT_EQ(read("verification.json"), core::to_indented(result["verification"]));
}

// Without significant signals, verify returns empty lists and no advisory, whatever the before
// file holds.
TEST_F(VerifyTest, NoCurrentData) {
  const json expected = {{"status", "no_current_data"},
                         {"message", "Current pipeline produced no significant changes."},
                         {"verification",
                          {{"resolved", json::array()},
                           {"persisting", json::array()},
                           {"new", json::array()},
                           {"regressions", json::array()}}}};
  older_verification();
  const fs::path before = previous(earlier_advisory());
  Veltran engine(dir_);
  // No phase2 files have been written yet.
  EXPECT_EQ(engine.verify("tavren-engine", before.string()), expected);  // no signal at all
  // A lone signal with measure 1.2 still yields nothing significant.
  write_json("phase2/ci_signals.json", json::array({signal("ci", "run_duration", "ci1", 300, 1.2)}));
  EXPECT_EQ(engine.verify("tavren-engine", before.string()), expected);  // none significant
  // Neither earlier verification file is touched, and no advisory is written.
  expect_older_verification();
  EXPECT_FALSE(fs::exists(dir_ / "phase5" / "advisory.json"));
}

TEST_F(VerifyTest, NoPreviousAdvisory) {
  current_workdir();
  older_verification();
  Veltran engine(dir_);
  // The path runs through kept/, which does not exist here, and is echoed verbatim in the message.
  const std::string path = (dir_ / "kept" / ".." / "nowhere.json").string();
  const json result = engine.verify("tavren-engine", path);
  // A missing before file still lets the run write its advisory, which is returned; verification
  // files stay as they were.
  EXPECT_EQ(result, json({{"status", "no_previous_advisory"},
                          {"message", "Previous advisory not found: " + path},
                          {"advisory", json::parse(read("advisory.json"))}}));
  expect_older_verification();
}

TEST_F(VerifyTest, ThePathIsReadAsGiven) {
  current_workdir();
  // `$HOME` and `~` are ordinary folder names here; verify must not expand them.
  write_json("$HOME/~/before.json", earlier_advisory());
  Veltran engine(dir_);
  const json result = engine.verify("tavren-engine", (dir_ / "$HOME" / "~" / "before.json").string());
  EXPECT_EQ(result["status"], "verified");
  EXPECT_EQ(result["verification"]["before_advisory_id"], "a1b2c3d4e5f60718");
}

TEST_F(VerifyTest, AllClearRunIsVerifiedToo) {
  current_workdir();
  // Accepting all three current changes leaves an advisory with nothing flagged.
  write_json("accepted_deviations.json", {{{"family", "ci"}, {"metric", "run_duration"}},
                                          {{"family", "testing"}, {"metric", "total_tests"}},
                                          {{"family", "coverage"}, {"metric", "line_rate"}}});
  Veltran engine(dir_);
  const json result = engine.verify("tavren-engine", previous(earlier_advisory()).string());
  ASSERT_EQ(result["status"], "verified");
  const std::string out = (dir_ / "phase5").string();
  // With nothing flagged, only four paths are returned: no chat or investigation files.
  EXPECT_EQ(result["formats"], json({{"json", out + "/advisory.json"},
                                     {"human", out + "/summary.txt"},
                                     {"verification_json", out + "/verification.json"},
                                     {"verification_text", out + "/verification.txt"}}));
  // The build is accepted now, not resolved: only the commit change counts.
  EXPECT_EQ(result["verification_text"],
            "Fix Verification Report \u2014 tavren-engine\n"
            "Comparing: a1b2c3d4 \u2192 " +
                result["advisory"]["advisory_id"].get<std::string>().substr(0, 8) +
                "\n\nALL ISSUES RESOLVED. No new issues detected.\n\n"
                "RESOLVED:\n"
                "  \u2705 Version Control / Files Changed \u2014 back to normal\n\n"
                "ACCEPTED:\n"
                "  \u26aa CI / Build / Build Duration \u2014 accepted as the new normal\n\n"
                "Resolution rate: 100% (1/1)");
  // Build accepted now is left out of both counts, so 1 resolved of 1 gives 1.0, while
  // total_before still counts 2.
  EXPECT_EQ(core::to_store(result["verification"]["summary"]),
            R"({"total_before": 2, "resolved": 1, "persisting": 0, "new": 0, "regressions": 0, )"
            R"("resolution_rate": 1.0})");
}

// Accepting what an advisory flagged is no fix: verified against the advisory
// from before the acceptance, the accepted changes are listed as such, never
// as resolved, and stay out of the rate.
TEST_F(VerifyTest, AcceptedChangesAreNotResolved) {
  current_workdir();
  Veltran engine(dir_);
  // A full run first, so its own advisory can serve as the before side.
  ASSERT_EQ(engine.run()["status"], "complete");
  const fs::path before = dir_ / "kept" / "advisory-before.json";
  fs::create_directories(before.parent_path());
  // A copy outside phase5/, so later verify calls cannot overwrite it.
  fs::copy_file(dir_ / "phase5" / "advisory.json", before);
  const json build = {{"family", "ci"}, {"metric", "run_duration"}};
  const json tests = {{"family", "testing"}, {"metric", "total_tests"}};
  const json coverage = {{"family", "coverage"}, {"metric", "line_rate"}};
  // Each case rewrites the accepted list and verifies against the same copied advisory.
  const struct {
    const char* name;
    json accepted;
    const char* summary;
    const char* verdict_and_rest;  // the report after the comparing line and its empty line
    json accepted_entries;
  } cases[] = {
      {"every change accepted", {build, tests, coverage},
       R"({"total_before": 3, "resolved": 0, "persisting": 0, "new": 0, "regressions": 0, "resolution_rate": 0})",
       "No changes resolved (0 still active, 3 accepted).\n"
       "\n"
       "ACCEPTED:\n"
       "  \u26aa Testing / Test Count \u2014 accepted as the new normal\n"
       "  \u26aa CI / Build / Build Duration \u2014 accepted as the new normal\n"
       "  \u26aa Code Coverage / Line Coverage \u2014 accepted as the new normal\n",
       {{{"family", "testing"}, {"metric", "total_tests"}, {"was_deviation", -3.8}},
        {{"family", "ci"}, {"metric", "run_duration"}, {"was_deviation", -2.5}},
        {{"family", "coverage"}, {"metric", "line_rate"}, {"was_deviation", -2.2}}}},
      {"one of three accepted", json::array({build}),
       R"({"total_before": 3, "resolved": 0, "persisting": 2, "new": 0, "regressions": 0, "resolution_rate": 0.0})",
       "No changes resolved (2 still active, 1 accepted).\n"
       "\n"
       "STILL UNUSUAL:\n"
       "  \u26a0\ufe0f  Testing / Test Count \u2014 still far outside the usual range (not improving)\n"
       "  \u26a0\ufe0f  Code Coverage / Line Coverage \u2014 still clearly outside the usual range (not improving)\n"
       "\n"
       "ACCEPTED:\n"
       "  \u26aa CI / Build / Build Duration \u2014 accepted as the new normal\n"
       "\n"
       "Resolution rate: 0% (0/2)",
       {{{"family", "ci"}, {"metric", "run_duration"}, {"was_deviation", -2.5}}}},
  };
  for (const auto& c : cases) {
    write_json("accepted_deviations.json", c.accepted);
    const json result = engine.verify("tavren-engine", before.string());
    ASSERT_EQ(result["status"], "verified") << c.name;
    const json& record = result["verification"];
    EXPECT_EQ(core::to_store(record["summary"]), c.summary) << c.name;
    EXPECT_TRUE(record["resolved"].empty()) << c.name;
    // The record's keys as they were, and the accepted changes after them.
    std::vector<std::string> keys;
    // `items()` yields keys in stored order, which shows `accepted` is appended after the four
    // lists.
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"verification_id", "before_advisory_id", "after_advisory_id", "scope",
                                              "generated_at", "summary", "resolved", "persisting", "new",
                                              "regressions", "accepted"}))
        << c.name;
    EXPECT_EQ(record["accepted"], c.accepted_entries) << c.name;
    EXPECT_EQ(read("verification.json"), core::to_indented(record)) << c.name;
    const std::string text = read("verification.txt");
    // Skips the title and comparing lines up to the first blank line.
    EXPECT_EQ(text.substr(text.find("\n\n") + 2), c.verdict_and_rest) << c.name;
  }
}

// A previous advisory is a map with a text `advisory_id` and a list
// `changes`, as every advisory phase 5 writes: any other file (an empty map,
// the evidence file) is refused, naming the file, as are changes that cannot
// be compared.
// The run's five files and the verification's two take their names
// together: a name refused at any step of their renames, or a folder at
// verification.json (seen before the first of them is renamed), leaves all
// seven byte for byte as they were, and nothing beside them.
TEST_F(VerifyTest, AFailedCommitLeavesEveryFileAsItWas) {
  current_workdir();
  const fs::path before = previous(earlier_advisory());
  // Clears the seam even when an assertion ends the test early, so later tests commit normally.
  struct Undo {
    ~Undo() { core::detail::commit_seam() = {}; }
  } undo;
  int failures = 0;
  // Refuses step 0, then 1, and so on; the run that reaches no refused step has succeeded and ends
  // the loop.
  for (int refused = 0;; ++refused) {
    SCOPED_TRACE("step " + std::to_string(refused) + " refused");
    older_files();
    const std::map<std::string, std::string> older = phase5_files();
    int steps = 0;
    // Returning EPERM makes the commit treat that step as refused.
    core::detail::commit_seam().before_step = [&](const fs::path&) { return steps++ == refused ? EPERM : 0; };
    try {
      Veltran(dir_).verify("tavren-engine", before.string());
    } catch (const std::system_error& e) {
      ++failures;
      // `rfind(..., 0) == 0` checks only that the message starts with the phase5 prefix.
      EXPECT_EQ(std::string(e.what()).rfind("cannot replace " + (dir_ / "phase5").string() + "/", 0), 0u)
          << e.what();
      EXPECT_EQ(phase5_files(), older);
    }
    // The refused index was never reached, so this call committed everything.
    if (steps <= refused) break;
  }
  // Each of the seven names takes at least one refusable step.
  EXPECT_GE(failures, 7);
  // After the final successful pass, the placeholders are gone.
  EXPECT_NE(read("advisory.json"), "older advisory.json");
  EXPECT_NE(read("verification.txt"), "older report");

  older_files();
  const fs::path record = dir_ / "phase5" / "verification.json";
  fs::remove(record);
  // A non-empty folder cannot be replaced by a file; the check comes before any rename, so nothing
  // changes.
  fs::create_directories(record / "inner");
  const std::map<std::string, std::string> older = phase5_files();
  // No seam here: the folder alone causes the failure.
  core::detail::commit_seam() = {};
  try {
    Veltran(dir_).verify("tavren-engine", before.string());
    ADD_FAILURE() << "no error for a folder at verification.json";
  } catch (const std::system_error& e) {
    // The suffix is the system text for EISDIR.
    EXPECT_EQ(std::string(e.what()), "cannot replace " + record.string() + ": Is a directory");
  }
  EXPECT_EQ(phase5_files(), older);
}

// The expired entry leaves accepted_deviations.json with verify's files, or
// alone where verify writes none of phase5/ and ends well: a verify that
// fails, in its run, on FILE, at a name of its own or at any step of the
// commit, leaves the file byte for byte as written and tells no removal; one
// that ends well, whatever its status, tells it once the file is rewritten.
TEST_F(VerifyTest, ExpiredEntriesLeaveOnlyWithAVerifyThatEndsWell) {
  using testing_support::accepted_lines;
  current_workdir();
  const fs::path name = dir_ / "accepted_deviations.json";
  const fs::path before = previous(earlier_advisory());
  // A valid JSON list that is no advisory, to fail verify on its input file.
  const fs::path list = write("kept/list.json", "[1, 2]");
  struct Undo {
    ~Undo() { core::detail::commit_seam() = {}; }
  } undo;
  // The accepted file keeps its hand-written bytes, its log reports no removal, and no hidden file
  // is left.
  auto expect_as_written = [&](const fs::path& file, testing_support::AcceptedLog& log) {
    EXPECT_EQ(core::read_file(file), testing_support::kHandWrittenAccepted);
    EXPECT_EQ(log.take_texts(), accepted_lines(name, /*removed=*/false));
    EXPECT_EQ(testing_support::hidden_files(dir_), std::vector<std::string>{});
  };

  // Three ways to fail before anything is committed.
  const struct {
    const char* name;
    std::function<void()> arrange;  // after the seven files of an earlier call
    fs::path previous;
  } failing[] = {
      {"FILE a list", [] {}, list},
      {"a folder at phase5/chat.txt",
       [&] {
         fs::remove(dir_ / "phase5" / "chat.txt");
         fs::create_directories(dir_ / "phase5" / "chat.txt" / "inner");
       },
       before},
      {"a folder at phase5/verification.json",
       [&] {
         fs::remove(dir_ / "phase5" / "verification.json");
         fs::create_directories(dir_ / "phase5" / "verification.json" / "inner");
       },
       before},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh phase5/ so one case's folder does not leak into the next.
    fs::remove_all(dir_ / "phase5");
    older_files();
    c.arrange();
    // Unlinked here; the commit loop below uses the symlinked form.
    const fs::path file = testing_support::write_hand_written_accepted(dir_, /*linked=*/false);
    testing_support::AcceptedLog log(file);
    EXPECT_ANY_THROW(Veltran(dir_).verify("tavren-engine", c.previous.string()));
    expect_as_written(file, log);
  }
  // Refused at each step in turn, the eight renames (the rewrite's first)
  // are all undone.
  fs::remove_all(dir_ / "phase5");
  // Eight refusable steps: the seven phase5 renames plus the rewrite of the accepted file, which
  // comes first.
  int failures = 0;
  for (int refused = 0;; ++refused) {
    SCOPED_TRACE("step " + std::to_string(refused) + " refused");
    older_files();
    const fs::path file = testing_support::write_hand_written_accepted(dir_, /*linked=*/true);
    int steps = 0;
    core::detail::commit_seam().before_step = [&](const fs::path&) { return steps++ == refused ? EPERM : 0; };
    testing_support::AcceptedLog log(file);
    try {
      Veltran(dir_).verify("tavren-engine", before.string());
    } catch (const std::system_error&) {
      ++failures;
      expect_as_written(file, log);
      // Undoing must restore the link itself, not replace it with a plain file.
      EXPECT_TRUE(fs::is_symlink(name));
    }
    if (steps <= refused) break;
  }
  // Exactly eight, so every step was refused once.
  EXPECT_EQ(failures, 8);
  core::detail::commit_seam() = {};

  // Four ways to end well, each removing the expired entry.
  const struct {
    const char* name;
    bool significant;  // phase 2 holds significant signals
    fs::path previous;
    const char* status;
  } ending_well[] = {
      {"verified", true, before, "verified"},
      {"nothing at FILE", true, dir_ / "nowhere.json", "no_previous_advisory"},
      {"nothing significant", false, before, "no_current_data"},
      {"nothing significant, nothing at FILE", false, dir_ / "nowhere.json", "no_current_data"},
  };
  for (const auto& c : ending_well) {
    // Not undone: the two cases without significant signals come last for this reason.
    if (!c.significant) fs::remove_all(dir_ / "phase2");
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (linked ? ", linked" : ""));
      const fs::path file = testing_support::write_hand_written_accepted(dir_, linked);
      testing_support::AcceptedLog log(file);
      EXPECT_EQ(Veltran(dir_).verify("tavren-engine", c.previous.string())["status"], c.status);
      // Through a link the target is rewritten, and the link stays a link.
      EXPECT_EQ(core::read_file(file), testing_support::accepted_rewritten());
      EXPECT_EQ(fs::is_symlink(name), linked);
      // Two log lines per call; the first is written only after the file already holds the
      // rewritten list.
      const std::vector<testing_support::AcceptedLog::Line> lines = log.take();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].text, accepted_lines(name, /*removed=*/true)[0]);
      EXPECT_EQ(lines[0].file, testing_support::accepted_rewritten());
      EXPECT_EQ(lines[1].text, accepted_lines(name, /*removed=*/true)[1]);
    }
  }
}

// Each malformed before file is refused, and nothing in phase5/ changes.
TEST_F(VerifyTest, RefusedPreviousAdvisoriesWriteNoVerification) {
  current_workdir();
  json null_changes = earlier_advisory();
  null_changes["changes"] = nullptr;
  json no_deviation = earlier_advisory();
  // Removes the deviation from the first change, reported as change 1, since the count starts at
  // 1.
  no_deviation["changes"][0].erase("deviation_stddev");
  json no_id = earlier_advisory();
  no_id.erase("advisory_id");
  json number_id = earlier_advisory();
  number_id["advisory_id"] = 5;
  json no_changes = earlier_advisory();
  no_changes.erase("changes");
  json number_change = earlier_advisory();
  // The second change becomes a number, reported as change 2.
  number_change["changes"][1] = 7;
  // Shaped like the run's evidence record: a map, but without `advisory_id`.
  const json evidence = {{"evidence_id", "0123456789abcdef"}, {"advisory_ref", "a1b2c3d4e5f60718"},
                         {"commits", json::array()}};
  const struct {
    const char* name;
    // The empty text stands for a folder, so only the surrounding folder holds.
    std::string text;  // the file's content; empty: a folder at the path
    std::string message;  // "<FILE>" for the path
  } cases[] = {
      {"a list", "[1, 2]", "the previous advisory <FILE> must be a JSON map, not array"},
      {"a text", "\"advisory\"", "must be a JSON map, not string"},
      {"no JSON", "{\"changes\": [", "before.json"},
      {"a folder", "", "before.json"},
      {"an empty map", "{}", "missing key 'advisory_id' in the previous advisory <FILE>"},
      {"the evidence file", core::to_indented(evidence), "missing key 'advisory_id' in the previous advisory <FILE>"},
      {"no identifier", core::to_indented(no_id), "missing key 'advisory_id' in the previous advisory <FILE>"},
      {"an identifier that is no text", core::to_indented(number_id),
       "the previous advisory <FILE>: 'advisory_id' must be a text, not number"},
      {"no changes", core::to_indented(no_changes), "missing key 'changes' in the previous advisory <FILE>"},
      {"null changes", core::to_indented(null_changes), "the previous advisory <FILE>: 'changes' must be a list, not null"},
      {"a change that is no map", core::to_indented(number_change),
       "change 2 of the previous advisory <FILE> must be a map, not number"},
      {"a change without deviation", core::to_indented(no_deviation),
       "missing key 'deviation_stddev' in change 1 of the previous advisory <FILE>"},
  };
  // Nothing of the run is written either: verify's files are new all
  // together or as they were.
  older_files();
  const std::map<std::string, std::string> older = phase5_files();
  Veltran engine(dir_);
  for (const auto& c : cases) {
    // Each case lives in a folder named after it, so the paths stay distinct.
    const fs::path path = dir_ / c.name / "before.json";
    if (c.text.empty()) {
      fs::create_directories(path);
    } else {
      fs::create_directories(path.parent_path());
      core::write_file_atomic(path, c.text);
    }
    std::string message = c.message;
    // Only the first placeholder is replaced; the other expected messages are fragments matched as
    // substrings.
    if (const std::size_t at = message.find("<FILE>"); at != std::string::npos) message.replace(at, 6, path.string());
    try {
      engine.verify("tavren-engine", path.string());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << c.name << ": " << e.what();
    }
    // Run files are not committed either, despite current data being present.
    EXPECT_EQ(phase5_files(), older) << c.name;
  }
  // The kinds of error, for callers that tell them apart.
  EXPECT_THROW(engine.verify("tavren-engine", (dir_ / "a list" / "before.json").string()), core::TypeError);
  EXPECT_THROW(engine.verify("tavren-engine", (dir_ / "no JSON" / "before.json").string()), core::ParseError);
  // A folder fails on reading, with a system error, not a parse or type error.
  EXPECT_THROW(engine.verify("tavren-engine", (dir_ / "a folder" / "before.json").string()), std::system_error);
  EXPECT_THROW(engine.verify("tavren-engine", (dir_ / "an empty map" / "before.json").string()), core::KeyError);

  // With nothing significant now there is nothing to compare, but a file
  // that is no advisory is refused all the same; one that is, or none at
  // all, gives the status.
  fs::remove_all(dir_ / "phase2");
  // With no current data, the file is still checked before the status is chosen.
  EXPECT_THROW(engine.verify("tavren-engine", (dir_ / "an empty map" / "before.json").string()), core::KeyError);
  EXPECT_EQ(engine.verify("tavren-engine", previous(earlier_advisory()).string())["status"], "no_current_data");
  EXPECT_EQ(engine.verify("tavren-engine", (dir_ / "nowhere.json").string())["status"], "no_current_data");
  // No call in this test has written a verification.
  expect_older_verification();
}

}  // namespace
}  // namespace veltran
