/*
 * Builds the JSON payloads of a synthetic project's event files: commits and their attestations,
 * CI runs, test reports, coverage, dependency lists, API schema diffs, infrastructure plans,
 * releases, security scans and error occurrences. Every function draws its random values from a
 * caller-supplied Rng in a fixed order, so the same seed and the same sequence of calls give the
 * same payloads, and adding, removing or reordering a single draw shifts every value drawn after
 * it. The feed classes keep running state between calls (run numbers, test totals, dependency
 * lists, endpoint and resource counts, version numbers, open findings), so each payload continues
 * from the one before. Each payload ends with the trigger object from trigger_of, which ties it to
 * the commit it belongs to.
 */
#include "payloads.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/clock.h"

namespace gen {

namespace {

// Authors for the synthetic history, read only through pick_author. Commit payloads use the name
// and e-mail fields, and releases use the third field as the login.
const Author kAuthors[] = {
    {"Mira Okonkwo", "mira.okonkwo@ferrule.dev", "mokonkwo"},
    {"Jonas Halvorsen", "jonas.halvorsen@ferrule.dev", "jhalvorsen"},
    {"Priya Raman", "priya.raman@ferrule.dev", "praman"},
    {"Tomás Ibarra", "tomas.ibarra@ferrule.dev", "tibarra"},
    {"Lea Winterberg", "lea.winterberg@ferrule.dev", "lwinterberg"},
    {"Kwame Asante", "kwame.asante@ferrule.dev", "kasante"},
    {"Yuki Tanabe", "yuki.tanabe@ferrule.dev", "ytanabe"},
};

// The one base address behind the repository field of commits and the html_url of CI runs and
// releases. Changing it changes all three kinds of payload together.
std::string repo_url() { return "https://git.ferrule.dev/ferrule/ferrule-service"; }

// When there is no newline, find returns npos and substr keeps the whole text. For example, "Fix
// x\n\nbody" gives "Fix x", so release notes list only commit subjects.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Joins the three numbers with dots and no padding or range check, so (2, 13, 0) gives "2.13.0".
std::string semver(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// 0.0 when negative, 1.0 when above one.
double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

// The epoch seconds become a core::TimePoint, and core::time_text decides the text format, so
// every timestamp in every payload shares that format.
std::string iso_time(std::int64_t epoch_seconds) {
  return core::time_text(core::TimePoint{std::chrono::seconds{epoch_seconds}});
}

// Returns a reference into the static table, so it stays valid for the whole run. It costs one
// draw.
const Author& pick_author(Rng& rng) { return rng.pick(kAuthors); }

// Attached as "trigger" to every feed payload. Only the sha and message vary; the ref and event
// are fixed.
json trigger_of(const Commit& commit) {
  return json{{"commit_sha", commit.sha},
              {"commit_message", commit.message},
              {"ref", "refs/heads/main"},
              {"event", "push"}};
}

// The first matching rule picks the subject: a change that adds files is always "Introduce ...
// module", whatever its kind. Draws happen only inside the chosen branch, so different kinds
// consume different numbers of draws. Suffixes and an optional body follow the subject.
std::string commit_message(Rng& rng, const Change& change, bool deps, bool schema, bool config) {
  // Shared by the "feature" and "web" branches.
  static const char* const kFeatures[] = {"bulk export", "retry policy", "cursor pagination",
                                          "audit trail", "rate limiting", "soft delete",
                                          "idempotency keys", "webhook signatures",
                                          "timezone support", "CSV import"};
  static const char* const kBugs[] = {"race in token refresh", "off-by-one in pagination",
                                      "rounding of tax totals", "stale cache key",
                                      "missing customer id", "timezone drift in cron",
                                      "slow lookup without index", "double send of reminders",
                                      "unicode in file names", "leaked database session"};
  static const char* const kAreas[] = {"service layer", "error handling", "models",
                                       "query builder", "config loading", "serializers"};
  static const char* const kCi[] = {"CI: cache pip downloads", "CI: pin runner image",
                                    "CI: split lint from tests", "CI: retry flaky service start",
                                    "Makefile: add check target"};
  static const char* const kBodies[] = {
      "The previous behaviour surprised users on retries and made support tickets hard to trace.",
      "Covered by new unit tests; no migration needed.",
      "Follow-up to the review comments on the last change.",
      "Keeps the public API unchanged; internal callers updated.",
      "Measured locally: no change in request latency."};

  const std::string& module = change.module;
  std::string subject;
  // An added file outranks the kind, so a "fix" change that adds files is still reported as
  // introducing the module.
  if (!change.added.empty()) {
    subject = "Introduce " + module + " module";
  } else if (change.kind == "feature") {
    subject = std::string("Add ") + rng.pick(kFeatures) + " to " + module;
  } else if (change.kind == "fix") {
    subject = std::string("Fix ") + rng.pick(kBugs) + " in " + module;
  } else if (change.kind == "refactor") {
    subject = "Refactor " + module + " " + rng.pick(kAreas);
  } else if (change.kind == "test") {
    subject = "Add tests for " + module + " " + rng.pick(kAreas);
  } else if (change.kind == "docs") {
    subject = "Document " + module + " " + rng.pick(kAreas);
  } else if (change.kind == "ci") {
    subject = rng.pick(kCi);
  } else if (change.kind == "style") {
    // The count is the number of paths in the change, so a style change over 3 files reads "Apply
    // formatter across 3 files". This branch draws nothing.
    subject = "Apply formatter across " + std::to_string(change.files.size()) + " files";
  } else if (change.kind == "web") {
    subject = std::string("Web: polish ") + rng.pick(kFeatures) + " screen";
  } else {
    // Any other kind, including an empty or unknown one, ends here without a draw.
    subject = "Tidy up " + module + " imports";
  }
  // The suffixes always come in this order. For example, a fix with deps and config gives "Fix
  // <bug> in M; update dependencies; adjust ..." with the schema suffix left out.
  if (deps) subject += "; update dependencies";
  if (schema) subject += "; update OpenAPI schema";
  if (config) subject += "; adjust terraform";
  // The body goes after a blank line, so first_line still returns only the subject. The 0.4 chance
  // is drawn only when no files were added.
  if (!change.added.empty()) {
    subject += "\n\nNew service module with its models, handlers and storage, wired into the API, "
               "the web client and the infrastructure. Large change: reviewed in pairs.";
  } else if (rng.chance(0.4)) {
    subject += std::string("\n\n") + rng.pick(kBodies);
  }
  return subject;
}

// Describes one commit. Per-file line counts are drawn in the order of change.files and summed
// into the stats. The parent is null for the first commit and then gives an empty parents array.
// authored_at is kept apart from the commit time, and the committer is always the author.
json commit_payload(Rng& rng, const Change& change, const Commit& commit, const Commit* parent,
                    const Author& author, std::int64_t authored_at) {
  json file_stats = json::array();
  std::int64_t additions = 0, deletions = 0;
  for (const std::string& path : change.files) {
    // A linear search of change.added for each path, so the cost grows as files times added files.
    const bool added = std::find(change.added.begin(), change.added.end(), path) != change.added.end();
    // Added files get 20 to 240 additions and no deletions. For a modified file the leading 1
    // keeps the count above zero when the skewed draw truncates to 0.
    const std::int64_t plus = added ? rng.range(20, 240) : 1 + static_cast<std::int64_t>(rng.skewed(0, 120));
    // Added files draw nothing for deletions, so an added file uses one draw fewer than a modified
    // one.
    const std::int64_t minus = added ? 0 : static_cast<std::int64_t>(rng.skewed(0, 60));
    additions += plus;
    deletions += minus;
    file_stats.push_back(json{{"path", path},
                              {"change_type", added ? "added" : "modified"},
                              {"additions", plus},
                              {"deletions", minus}});
  }
  json parents = json::array();
  if (parent != nullptr) parents.push_back(parent->sha);
  // The additions and deletions in stats are the sums of the file_stats entries. files_changed is
  // the path count, so the two always agree.
  return json{{"commit_hash", commit.sha},
              {"parents", std::move(parents)},
              {"message", commit.message},
              {"author", author.name},
              {"author_email", author.email},
              {"committer", author.name},
              {"authored_at", iso_time(authored_at)},
              {"committed_at", iso_time(commit.time)},
              {"branch", "main"},
              {"repository", repo_url()},
              {"files", change.files},
              {"stats", {{"files_changed", change.files.size()}, {"additions", additions}, {"deletions", deletions}}},
              {"file_stats", std::move(file_stats)}};
}

// The signature is verified 80% of the time, with the author's e-mail as signer. The digest is 64
// drawn hex characters, not a hash of anything.
json commit_attestation(Rng& rng, const Commit& commit, const Author& author) {
  const bool signed_commit = rng.chance(0.8);
  json signature = signed_commit ? json{{"verified", true}, {"method", "ssh"}, {"signer", author.email}}
                                 : json{{"verified", false}, {"method", "none"}, {"signer", nullptr}};
  return json{{"commit_hash", commit.sha},
              {"signature", std::move(signature)},
              {"collector", "phase1-git"},
              {"collector_version", "2.3.1"},
              {"digest", "sha256:" + rng.hex(64)}};
}

// ---------------------------------------------------------------------------

const char* CiFeed::workflow_name(int workflow) {
  // Indexed by the workflow number. Index 2 is the workflow that run() builds as the integration
  // run.
  static const char* const kNames[kWorkflows] = {"build-and-test (3.11)", "build-and-test (3.12)",
                                                 "integration"};
  return kNames[workflow];
}

// Builds one workflow run in three steps. It draws a queue delay and decides failure or
// cancellation, builds the step lists of the two jobs, then walks the steps summing their seconds,
// marking the first failure and skipping everything after it. It returns the run's timestamps,
// whether it failed, when the test step started if it ran, and the JSON payload.
CiRun CiFeed::run(Rng& rng, int workflow, const Commit& commit, std::int64_t created_at,
                  int failed_tests, double fail_chance, double slowdown, double test_seconds,
                  int attempt) {
  const bool integration = workflow == 2;
  const std::int64_t queue = rng.range(3, 45);
  CiRun out;
  out.started_at = created_at + queue;

  // Any failed test forces a failure. In that case `||` short-circuits and fail_chance is not
  // drawn, so the draw count depends on failed_tests.
  bool failed = failed_tests > 0 || rng.chance(fail_chance);
  // Cancellation is considered only for runs that did not fail, and it marks only the last job.
  const bool cancelled = !failed && rng.chance(0.01);
  // The failing job's index. In the integration run it is always 1, the integration-tests job. In
  // the matrix run it is 1 (test) when tests failed and otherwise 1 only 30% of the time, else 0
  // (lint). Short-circuiting skips the draw whenever an earlier operand is true.
  const int failing_job = integration || failed_tests > 0 || rng.chance(0.3) ? 1 : 0;

  struct Step {
    const char* name;
    std::int64_t seconds;
  };
  // These four durations are drawn once and reused by both jobs, so "Set up job", "Checkout" and
  // "Set up Python" last the same in each job.
  const std::int64_t setup = rng.range(1, 4);
  const std::int64_t checkout = rng.range(2, 6);
  const std::int64_t python = rng.range(8, 20);
  // The normal draw truncates toward zero, so 44.9 seconds becomes 44.
  const std::int64_t install = static_cast<std::int64_t>(rng.normal(44.0, 5.0));
  const std::int64_t tests = static_cast<std::int64_t>(test_seconds);
  std::vector<std::pair<const char*, std::vector<Step>>> jobs;
  // The integration run has a services job and an integration-tests job. slowdown scales only the
  // integration suite step, for example 210 × 1.5 = 315 seconds.
  if (integration) {
    jobs.push_back({"services", {{"Set up job", setup}, {"Start postgres and redis", rng.range(18, 34)},
                                 {"Wait for health checks", rng.range(4, 12)}}});
    jobs.push_back({"integration-tests",
                    {{"Set up job", setup}, {"Checkout", checkout}, {"Set up Python", python},
                     {"Install dependencies", install},
                     {"Run integration suite", static_cast<std::int64_t>(rng.normal(210.0, 8.0) * slowdown)},
                     {"Collect logs", rng.range(2, 6)}, {"Post job cleanup", 1}}});
  } else {
    // The matrix run has a lint job and a test job. The test step takes the caller's test_seconds
    // rather than a draw.
    jobs.push_back({"lint", {{"Set up job", setup}, {"Checkout", checkout}, {"Set up Python", python},
                             {"Run ruff", rng.range(9, 18)}, {"Run mypy", rng.range(25, 40)}}});
    jobs.push_back({"test", {{"Set up job", setup}, {"Checkout", checkout}, {"Set up Python", python},
                             {"Install dependencies", install}, {"Run tests", tests},
                             {"Upload coverage", rng.range(3, 9)}, {"Post job cleanup", 1}}});
  }

  json jobs_json = json::array();
  std::int64_t elapsed = 0;
  bool broken = false;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    json steps = json::array();
    std::int64_t job_seconds = 0;
    const bool job_fails = failed && static_cast<int>(j) == failing_job;
    // A job fails at its first "Run" step (the last step when it has none).
    std::size_t fail_at = jobs[j].second.size() - 1;
    for (std::size_t s = 0; s < jobs[j].second.size(); ++s) {
      if (std::string_view(jobs[j].second[s].name).substr(0, 4) == "Run ") {
        fail_at = s;
        break;
      }
    }
    // After an earlier job has failed, later jobs are reported as skipped. Otherwise a job
    // succeeds, unless the run was cancelled and this is its last job.
    std::string job_conclusion = broken ? "skipped" : (cancelled && j + 1 == jobs.size() ? "cancelled" : "success");
    for (std::size_t s = 0; s < jobs[j].second.size(); ++s) {
      const Step& step = jobs[j].second[s];
      std::string conclusion = "success";
      std::int64_t seconds = step.seconds;
      // Recorded only when the test step is reached with nothing failed before it. The offset
      // counts earlier jobs plus this job's steps so far. For example, a lint job of 60 s and 70 s
      // of test-job steps before "Run tests" give started_at + 130.
      if (!broken && std::string_view(step.name) == "Run tests") {
        out.tests_started_at = out.started_at + elapsed + job_seconds;
        out.tests_ran = true;
      }
      // Once a failure is marked, every remaining step in every job is skipped with 0 seconds. The
      // failing step itself keeps its full duration.
      if (broken) {
        conclusion = "skipped";
        seconds = 0;
      } else if (job_fails && s == fail_at) {
        conclusion = "failure";
        job_conclusion = "failure";
        broken = true;
      }
      job_seconds += seconds;
      steps.push_back(json{{"name", step.name}, {"conclusion", conclusion}, {"duration_seconds", seconds}});
    }
    // Jobs are treated as running one after another: elapsed is the sum of all job durations, and
    // completed_at is taken from it.
    elapsed += job_seconds;
    jobs_json.push_back(json{{"name", jobs[j].first},
                             {"conclusion", job_conclusion},
                             {"runner", "ubuntu-22.04"},
                             {"duration_seconds", job_seconds},
                             {"steps", std::move(steps)}});
  }
  elapsed += rng.range(2, 9);  // scheduling between jobs
  out.completed_at = out.started_at + elapsed;
  out.failed = failed;

  // The integration adapter reports whole seconds taken from the run's timestamps;
  // the matrix runs report the runner's own measurement.
  json duration = integration ? json(elapsed) : json(round_places(static_cast<double>(elapsed) + rng.uniform(), 3));
  // One counter is shared by every workflow and grows by 3 to 40 per run, so run ids increase
  // across the whole history and never repeat.
  const std::int64_t run_id = next_run_id_;
  next_run_id_ += rng.range(3, 40);
  // Only a first attempt takes the workflow's next run number. A retry with attempt 2 repeats the
  // number of the run it retries.
  const int run_number = attempt == 1 ? ++run_number_[workflow] : run_number_[workflow];
  out.payload = json{
      {"workflow", workflow_name(workflow)},
      {"workflow_path", integration ? ".github/workflows/integration.yml" : ".github/workflows/ci.yml"},
      {"run_id", run_id},
      {"run_number", run_number},
      {"run_attempt", attempt},
      {"event", "push"},
      {"branch", "main"},
      {"head_sha", commit.sha},
      {"status", "completed"},
      {"conclusion", failed ? "failure" : (cancelled ? "cancelled" : "success")},
      {"timing",
       {{"created_at", iso_time(created_at)},
        {"started_at", iso_time(out.started_at)},
        {"completed_at", iso_time(out.completed_at)},
        {"queue_seconds", queue},
        {"duration_seconds", std::move(duration)}}},
      {"jobs", std::move(jobs_json)},
      {"html_url", repo_url() + "/actions/runs/" + std::to_string(run_id)},
      {"trigger", trigger_of(commit)}};
  return out;
}

// ---------------------------------------------------------------------------

TestFeed::TestFeed(const RepoTree& tree) : test_files_(tree.test_files()) {}

// Only paths under "tests/" count. A new test file adds 4 to 12 tests and becomes a source for
// case names. An edited one adds 1 or 2 tests 25% of the time, and otherwise loses one 3% of the
// time. Each branch uses a different number of draws.
void TestFeed::on_commit(Rng& rng, const Change& change) {
  for (const std::string& path : change.files) {
    // rfind from position 0 matches only at the start, so this is a prefix test: "src/tests/x.py"
    // does not count.
    if (path.rfind("tests/", 0) != 0) continue;
    const bool added = std::find(change.added.begin(), change.added.end(), path) != change.added.end();
    if (added) {
      total_ += static_cast<int>(rng.range(4, 12));
      test_files_.push_back(path);
    } else if (rng.chance(0.25)) {
      total_ += static_cast<int>(rng.range(1, 2));
    } else if (rng.chance(0.03)) {
      total_ -= 1;  // a test folded into another
    }
  }
}

// Drops the last three characters of a drawn test file and turns slashes into dots. For example,
// "tests/api/test_invoices.py" with "creates" and "invoice" gives
// "tests.api.test_invoices::test_creates_invoice". The draws happen in the order file, noun, verb.
std::string TestFeed::case_name(Rng& rng) const {
  static const char* const kVerbs[] = {"creates", "rejects", "updates", "lists", "deletes", "retries",
                                       "paginates", "validates", "exports", "handles"};
  static const char* const kNouns[] = {"invoice", "empty_payload", "expired_token", "duplicate_key",
                                       "large_page", "unicode_name", "missing_field", "concurrent_update",
                                       "partial_refund", "timezone_boundary", "archived_user"};
  const std::string& file = rng.pick(test_files_);
  std::string classname = file.substr(0, file.size() - 3);  // drop ".py"
  std::replace(classname.begin(), classname.end(), '/', '.');
  // One draw a statement: the order in which the operands of + are worked
  // out is each compiler's own. This is the order the files were made in.
  const char* const noun = rng.pick(kNouns);
  const char* const verb = rng.pick(kVerbs);
  return classname + "::test_" + verb + "_" + noun;
}

// Writes one test report. The summary counts come from the running total_ and the caller's failed
// count. The cases list is only a sample: the failing and errored cases, two skipped cases and a
// run of slow passing cases.
json TestFeed::report(Rng& rng, const Commit& commit, const std::string& python, int failed,
                      double duration, std::int64_t started_at) {
  static const char* const kMessages[] = {
      "AssertionError: assert 500 == 200",
      "AssertionError: expected 3 invoices, got 2",
      "sqlalchemy.exc.IntegrityError: duplicate key value violates unique constraint",
      "TimeoutError: operation exceeded 5.0 seconds",
      "KeyError: 'tenant_id'",
      "AttributeError: 'NoneType' object has no attribute 'id'"};
  // Errors appear only when more than 6 tests failed, and then number 0 to 2. With 6 or fewer
  // failures nothing is drawn.
  const int errors = failed > 6 ? static_cast<int>(rng.range(0, 2)) : 0;
  // The skipped count is 7, plus one 10% of the time for Python 3.12. The chance is drawn only for
  // "3.12".
  const int skipped = 7 + (python == "3.12" && rng.chance(0.1) ? 1 : 0);
  const int total = total_;
  json cases = json::array();
  // The first `failed` cases are marked failed and the rest errored. For example, failed 8 and
  // errors 2 give 8 failed cases followed by 2 errored ones.
  for (int k = 0; k < failed + errors; ++k) {
    const std::string name = case_name(rng);
    // The "::" always comes from case_name, so everything before it is the class name and
    // everything after it is the test name.
    const auto split = name.find("::");
    cases.push_back(json{{"name", name.substr(split + 2)},
                         {"classname", name.substr(0, split)},
                         {"status", k < failed ? "failed" : "errored"},
                         {"duration_seconds", round_places(rng.skewed(0.01, 6.0), 3)},
                         {"message", rng.pick(kMessages)}});
  }
  // Phase 1 keeps the failing cases, a few skipped ones and the slowest passing ones.
  for (int k = 0; k < 2; ++k) {
    const std::string name = case_name(rng);
    const auto split = name.find("::");
    cases.push_back(json{{"name", name.substr(split + 2)},
                         {"classname", name.substr(0, split)},
                         {"status", "skipped"},
                         {"duration_seconds", 0.0},
                         {"message", "requires a live payment gateway"}});
  }
  // The list holds 2 skipped cases although the summary counts 7 or 8. The slow cases start near 9
  // s, and each one is 0.8 to 0.95 times the one before, so they are listed slowest first. For
  // example, 9.0 × 0.875 gives 7.875.
  const int slowest = static_cast<int>(rng.range(12, 18));
  double slow = round_places(rng.normal(9.0, 1.0), 3);
  for (int k = 0; k < slowest; ++k) {
    const std::string name = case_name(rng);
    const auto split = name.find("::");
    cases.push_back(json{{"name", name.substr(split + 2)},
                         {"classname", name.substr(0, split)},
                         {"status", "passed"},
                         {"duration_seconds", slow}});
    slow = round_places(slow * (0.8 + 0.15 * rng.uniform()), 3);
  }
  // finished_at adds the duration truncated to whole seconds. For example, started_at + 183.7 s
  // gives started_at + 183.
  const double seconds = round_places(duration, 3);
  return json{{"suite", "unit"},
              {"framework", "pytest"},
              {"python", python},
              {"report_path", "reports/junit-py" + python + ".xml"},
              {"summary",
               {{"total", total},
                {"passed", total - failed - errors - skipped},
                {"failed", failed},
                {"errors", errors},
                {"skipped", skipped}}},
              {"execution",
               {{"started_at", iso_time(started_at)},
                {"finished_at", iso_time(started_at + static_cast<std::int64_t>(seconds))},
                {"duration_seconds", seconds},
                {"workers", 4}}},
              {"cases_kept", "failing, skipped and slowest"},
              {"cases", std::move(cases)},
              {"trigger", trigger_of(commit)}};
}

// ---------------------------------------------------------------------------

CoverageFeed::CoverageFeed(const RepoTree& tree) : packages_(tree.module_names()) {}

// The totals of valid lines and branches only grow, by 0 to 18 and 0 to 5 per report. The drop
// lowers the target rates, and lowers the branch rate 1.2 times as much. The covered counts round
// half up from target × valid, so for example a target of 0.84 over 10000 lines gives 8400 covered
// and a line rate of 0.84.
json CoverageFeed::report(Rng& rng, const Commit& commit, double drop) {
  lines_valid_ += rng.range(0, 18);
  branches_valid_ += rng.range(0, 5);
  const double line_target = clamp01(rng.normal(0.842, 0.0025) - drop);
  const double branch_target = clamp01(rng.normal(0.713, 0.003) - 1.2 * drop);
  const auto lines_covered = static_cast<std::int64_t>(line_target * static_cast<double>(lines_valid_) + 0.5);
  const auto branches_covered =
      static_cast<std::int64_t>(branch_target * static_cast<double>(branches_valid_) + 0.5);
  const double line_rate = round_places(static_cast<double>(lines_covered) / static_cast<double>(lines_valid_), 4);
  const double branch_rate =
      round_places(static_cast<double>(branches_covered) / static_cast<double>(branches_valid_), 4);
  json packages = json::array();
  // Each package rate is the overall rate plus its own noise, clamped to 0..1. Package rates
  // therefore scatter around the overall rate and need not average to it.
  for (const std::string& name : packages_) {
    packages.push_back(json{{"name", "ferrule." + name},
                            {"line_rate", round_places(clamp01(line_rate + rng.normal(0.0, 0.05)), 4)},
                            {"branch_rate", round_places(clamp01(branch_rate + rng.normal(0.0, 0.07)), 4)}});
  }
  return json{{"format", "cobertura"},
              {"tool", "coverage.py 7.4.4"},
              {"report_path", "coverage.xml"},
              {"line_rate", line_rate},
              {"branch_rate", branch_rate},
              {"lines_valid", lines_valid_},
              {"lines_covered", lines_covered},
              {"branches_valid", branches_valid_},
              {"branches_covered", branches_covered},
              {"packages", std::move(packages)},
              {"trigger", trigger_of(commit)}};
}

// ---------------------------------------------------------------------------

DependencyFeed::DependencyFeed() {
  struct Row {
    const char* name;
    int major, minor, patch;
    bool direct;
  };
  // The starting pip packages. The last field marks direct dependencies, and every other package
  // is counted as transitive.
  static const Row kPip[] = {
      {"fastapi", 0, 110, 0, true},        {"uvicorn", 0, 29, 0, true},       {"pydantic", 2, 6, 4, true},
      {"sqlalchemy", 2, 0, 29, true},      {"alembic", 1, 13, 1, true},       {"psycopg2-binary", 2, 9, 9, true},
      {"redis", 5, 0, 3, true},            {"celery", 5, 3, 6, true},         {"boto3", 1, 34, 69, true},
      {"httpx", 0, 27, 0, true},           {"jinja2", 3, 1, 3, true},         {"structlog", 24, 1, 0, true},
      {"sentry-sdk", 1, 43, 0, true},      {"stripe", 8, 9, 0, true},         {"python-jose", 3, 3, 0, true},
      {"passlib", 1, 7, 4, true},          {"orjson", 3, 10, 0, true},        {"tenacity", 8, 2, 3, true},
      {"prometheus-client", 0, 20, 0, true}, {"starlette", 0, 36, 3, false},  {"anyio", 4, 3, 0, false},
      {"sniffio", 1, 3, 1, false},         {"idna", 3, 6, 0, false},          {"certifi", 2024, 2, 2, false},
      {"urllib3", 2, 2, 1, false},         {"charset-normalizer", 3, 3, 2, false}, {"botocore", 1, 34, 69, false},
      {"s3transfer", 0, 10, 1, false},     {"jmespath", 1, 0, 1, false},      {"python-dateutil", 2, 9, 0, false},
      {"six", 1, 16, 0, false},            {"kombu", 5, 3, 5, false},         {"billiard", 4, 2, 0, false},
      {"vine", 5, 1, 0, false},            {"amqp", 5, 2, 0, false},          {"click", 8, 1, 7, false},
      {"h11", 0, 14, 0, false},            {"typing-extensions", 4, 10, 0, false}, {"annotated-types", 0, 6, 0, false},
      {"pydantic-core", 2, 16, 3, false},  {"greenlet", 3, 0, 3, false},      {"mako", 1, 3, 2, false},
      {"markupsafe", 2, 1, 5, false},      {"ecdsa", 0, 18, 0, false},        {"rsa", 4, 9, 0, false},
      {"pyasn1", 0, 5, 1, false},          {"packaging", 24, 0, 0, false},    {"httpcore", 1, 0, 5, false},
      {"tzdata", 2024, 1, 0, false},       {"cryptography", 42, 0, 5, false}, {"cffi", 1, 16, 0, false},
      {"pycparser", 2, 21, 0, false},      {"requests", 2, 31, 0, false},     {"wrapt", 1, 16, 0, false},
  };
  static const Row kNpm[] = {
      {"react", 18, 2, 0, true},            {"react-dom", 18, 2, 0, true},      {"react-router-dom", 6, 22, 3, true},
      {"axios", 1, 6, 8, true},             {"@tanstack/react-query", 5, 28, 9, true}, {"recharts", 2, 12, 3, true},
      {"date-fns", 3, 6, 0, true},          {"zod", 3, 22, 4, true},            {"clsx", 2, 1, 0, true},
      {"loose-envify", 1, 4, 0, false},     {"js-tokens", 4, 0, 0, false},      {"scheduler", 0, 23, 0, false},
      {"follow-redirects", 1, 15, 6, false}, {"form-data", 4, 0, 0, false},     {"asynckit", 0, 4, 0, false},
      {"combined-stream", 1, 0, 8, false},  {"delayed-stream", 1, 0, 0, false}, {"mime-types", 2, 1, 35, false},
      {"mime-db", 1, 52, 0, false},         {"proxy-from-env", 1, 1, 0, false}, {"@remix-run/router", 1, 15, 3, false},
      {"d3-scale", 4, 0, 2, false},         {"d3-shape", 3, 2, 0, false},       {"d3-array", 3, 2, 4, false},
      {"d3-color", 3, 1, 0, false},         {"d3-interpolate", 3, 0, 1, false}, {"d3-format", 3, 1, 0, false},
      {"d3-time", 3, 1, 0, false},          {"d3-time-format", 4, 1, 0, false}, {"d3-path", 3, 1, 0, false},
      {"internmap", 2, 0, 3, false},        {"eventemitter3", 4, 0, 7, false},  {"lodash", 4, 17, 21, false},
      {"react-is", 16, 13, 1, false},       {"prop-types", 15, 8, 1, false},    {"object-assign", 4, 1, 1, false},
      {"tiny-invariant", 1, 3, 3, false},   {"victory-vendor", 36, 9, 2, false}, {"decimal.js-light", 2, 5, 1, false},
      {"fast-equals", 5, 0, 1, false},      {"react-smooth", 4, 0, 1, false},   {"recharts-scale", 0, 4, 5, false},
      {"@babel/runtime", 7, 24, 4, false},  {"regenerator-runtime", 0, 14, 1, false},
      {"use-sync-external-store", 1, 2, 0, false}, {"@tanstack/query-core", 5, 28, 9, false},
      {"react-transition-group", 4, 4, 5, false}, {"dom-helpers", 5, 2, 1, false}, {"csstype", 3, 1, 3, false},
      {"tslib", 2, 6, 2, false},            {"clsx-lite", 1, 0, 0, false},     {"nanoid", 3, 3, 7, false},
  };
  // Starting packages get extra = false, so the trimming in change() never removes them.
  for (const Row& r : kPip) pip_.push_back({r.name, r.major, r.minor, r.patch, r.direct, false});
  for (const Row& r : kNpm) npm_.push_back({r.name, r.major, r.minor, r.patch, r.direct, false});
}

std::string DependencyFeed::version_of(const Dep& dep) { return semver(dep.major, dep.minor, dep.patch); }

// Changes one ecosystem's dependency list and reports it in full. A jump adds a 20-package bundle.
// Otherwise 1 to 3 versions are bumped, and then either packages from earlier bundles are trimmed
// or one small direct package may be added. The list is then written out with its counts.
json DependencyFeed::change(Rng& rng, const Commit& commit, bool npm, bool jump) {
  static const char* const kPipBundle[] = {
      "pandas", "numpy", "pyarrow", "openpyxl", "xlsxwriter", "scipy", "matplotlib", "pillow", "kiwisolver",
      "cycler", "fonttools", "contourpy", "pyparsing", "et-xmlfile", "threadpoolctl", "joblib", "scikit-learn",
      "pytz", "numexpr", "bottleneck"};
  static const char* const kNpmBundle[] = {
      "@tiptap/react", "@tiptap/starter-kit", "@tiptap/pm", "prosemirror-model", "prosemirror-state",
      "prosemirror-view", "prosemirror-transform", "prosemirror-commands", "prosemirror-keymap",
      "prosemirror-history", "orderedmap", "rope-sequence", "w3c-keyname", "linkifyjs", "tippy.js",
      "@popperjs/core", "markdown-it", "entities", "uc.micro", "mdurl"};
  static const char* const kPipMisc[] = {"tabulate", "humanize", "cachetools", "backoff", "rich"};
  static const char* const kNpmMisc[] = {"dayjs", "classnames", "immer", "mitt"};

  // A reference to the member list, so every addition, bump and removal carries over into later
  // calls.
  std::vector<Dep>& deps = npm ? npm_ : pip_;
  json added = json::array(), removed = json::array(), updated = json::array();
  // A linear search by name. add() skips a name that is already present and draws nothing for it,
  // so the number of draws depends on the current list.
  auto present = [&deps](const std::string& name) {
    return std::any_of(deps.begin(), deps.end(), [&name](const Dep& d) { return d.name == name; });
  };
  auto add = [&](const std::string& name, bool direct) {
    if (present(name)) return;
    // New packages get a drawn version from 0.0.0 up to 5.30.12 and are marked extra, which makes
    // them removable later.
    Dep dep{name, static_cast<int>(rng.range(0, 5)), static_cast<int>(rng.range(0, 30)),
            static_cast<int>(rng.range(0, 12)), direct, true};
    deps.push_back(dep);
    added.push_back(json{{"name", dep.name}, {"version", version_of(dep)}, {"direct", direct}});
  };

  if (jump) {
    ++jumps_;
    int k = 0;
    // k counts every name, even skipped ones. For an empty list, indices 0, 4, 8, 12 and 16 come
    // in as direct: 5 of the 20.
    for (const char* name : npm ? kNpmBundle : kPipBundle) add(name, k++ % 4 == 0);
    // Each npm jump deepens the tree by 4 or 5, even when every bundle name was already present.
    if (npm) npm_depth_ += static_cast<int>(rng.range(4, 5));
  } else {
    const int bumps = static_cast<int>(rng.range(1, 3));
    for (int b = 0; b < bumps; ++b) {
      // An index drawn with replacement, so one package can be bumped twice in a single change and
      // listed twice in updated.
      Dep& dep = deps[rng.next() % deps.size()];
      const std::string from = version_of(dep);
      // A patch bump 75% of the time and otherwise a minor bump with the patch reset. For example,
      // "1.2.3" becomes "1.2.4" or "1.3.0".
      if (rng.chance(0.75)) {
        ++dep.patch;
      } else {
        ++dep.minor;
        dep.patch = 0;
      }
      updated.push_back(json{{"name", dep.name}, {"from", from}, {"to", version_of(dep)}});
    }
    // Packages that came in with a large addition are trimmed again over time.
    const auto extras = std::count_if(deps.begin(), deps.end(), [](const Dep& d) { return d.extra; });
    // With more than 2 extras present, 60% of the time 3 to 6 of them are removed in list order,
    // so the earliest added go first. The 0.15 chance below is drawn only when this branch is not
    // taken.
    if (extras > 2 && rng.chance(0.6)) {
      int drop = static_cast<int>(rng.range(3, 6));
      for (auto it = deps.begin(); it != deps.end() && drop > 0;) {
        if (it->extra) {
          removed.push_back(json{{"name", it->name}, {"version", version_of(*it)}, {"direct", it->direct}});
          it = deps.erase(it);
          --drop;
        } else {
          ++it;
        }
      }
      // Trimming brings an npm depth above 6 back to 6 or 7.
      if (npm && npm_depth_ > 6) npm_depth_ = 6 + static_cast<int>(rng.range(0, 1));
    } else if (rng.chance(0.15)) {
      add(npm ? rng.pick(kNpmMisc) : rng.pick(kPipMisc), true);
    }
  }

  json list = json::array();
  std::int64_t direct = 0;
  // The list keeps the starting order with additions appended. The direct and transitive counts
  // always add up to the total.
  for (const Dep& dep : deps) {
    direct += dep.direct ? 1 : 0;
    list.push_back(json{{"name", dep.name}, {"version", version_of(dep)}, {"direct", dep.direct}});
  }
  const auto total = static_cast<std::int64_t>(deps.size());
  json snapshot = {{"total_count", total}, {"direct_count", direct}, {"transitive_count", total - direct}};
  // Only npm reports a depth. The 20% extra level applies to this report alone and is not stored.
  if (npm) snapshot["max_depth"] = npm_depth_ + (rng.chance(0.2) ? 1 : 0);
  return json{{"ecosystem", npm ? "npm" : "pip"},
              {"manifest_path", npm ? "web/package.json" : "requirements.txt"},
              {"lockfile_path", npm ? "web/package-lock.json" : "requirements.lock"},
              {"snapshot", std::move(snapshot)},
              {"changes", {{"added", std::move(added)}, {"removed", std::move(removed)}, {"updated", std::move(updated)}}},
              {"dependencies", std::move(list)},
              {"trigger", trigger_of(commit)}};
}

// ---------------------------------------------------------------------------

json SchemaFeed::change(Rng& rng, const Commit& commit, const std::string& module, bool big) {
  static const char* const kMethods[] = {"GET", "POST", "PATCH", "DELETE"};
  int endpoints_added = 0, endpoints_removed = 0, fields_added = 0, fields_removed = 0, types_added = 0,
      types_removed = 0;
  // A big change adds 6 to 10 endpoints, many fields and several types, and removes a few fields.
  // A small one changes at most one endpoint and a handful of fields.
  if (big) {
    endpoints_added = static_cast<int>(rng.range(6, 10));
    fields_added = static_cast<int>(rng.range(40, 75));
    fields_removed = static_cast<int>(rng.range(2, 6));
    types_added = static_cast<int>(rng.range(5, 9));
  } else {
    endpoints_added = rng.chance(0.3) ? 1 : 0;
    endpoints_removed = rng.chance(0.05) ? 1 : 0;
    fields_added = static_cast<int>(rng.range(0, 5));
    fields_removed = rng.chance(0.2) ? static_cast<int>(rng.range(1, 2)) : 0;
    types_added = rng.chance(0.2) ? 1 : 0;
    types_removed = rng.chance(0.05) ? 1 : 0;
  }
  // Running totals. A removal can lower them as well as raise them.
  endpoints_ += endpoints_added - endpoints_removed;
  types_ += types_added - types_removed;
  fields_ += fields_added - fields_removed;
  // A big change or any new endpoint bumps the minor version and resets the patch. For example,
  // 2.4.3 becomes 2.5.0, while other changes give 2.4.4.
  if (big || endpoints_added > 0) {
    ++minor_;
    patch_ = 0;
  } else {
    ++patch_;
  }

  json changed = json::array();
  const std::string base = "/v1/" + module;
  // The first added endpoint takes the base path and later ones get numbered sub-paths. For module
  // M and k = 2 this gives "/v1/M/{id}/2".
  for (int k = 0; k < endpoints_added; ++k) {
    changed.push_back(json{{"method", rng.pick(kMethods)},
                           {"path", base + (k == 0 ? "" : "/{id}/" + std::to_string(k))},
                           {"change", "added"}});
  }
  for (int k = 0; k < endpoints_removed; ++k) {
    changed.push_back(json{{"method", "GET"}, {"path", base + "/legacy"}, {"change", "removed"}});
  }
  // Any field change adds one "modified" entry, however many fields it touched.
  if (fields_added + fields_removed > 0) {
    changed.push_back(json{{"method", rng.pick(kMethods)}, {"path", base + "/{id}"}, {"change", "modified"}});
  }
  return json{{"spec_path", "api/openapi.yaml"},
              {"openapi_version", "3.1.0"},
              {"api_version", semver(2, minor_, patch_)},
              {"structure",
               {{"endpoint_count", endpoints_},
                {"path_count", endpoints_ * 2 / 3},
                {"type_count", types_},
                {"field_count", fields_}}},
              {"diff",
               {{"endpoints_added", endpoints_added},
                {"endpoints_removed", endpoints_removed},
                {"fields_added", fields_added},
                {"fields_removed", fields_removed},
                {"types_added", types_added},
                {"types_removed", types_removed}}},
              {"changed_endpoints", std::move(changed)},
              {"trigger", trigger_of(commit)}};
}

// ---------------------------------------------------------------------------

json ConfigFeed::change(Rng& rng, const Commit& commit, bool big) {
  static const char* const kTypes[] = {"aws_s3_bucket", "aws_iam_role", "aws_iam_policy", "aws_db_instance",
                                       "aws_security_group", "aws_lambda_function", "aws_sqs_queue",
                                       "aws_cloudwatch_metric_alarm", "aws_ecs_service", "aws_route53_record"};
  static const char* const kNames[] = {"exports", "api", "worker", "ledger", "reports", "primary", "replica",
                                       "scheduler", "webhooks", "audit"};
  int added = 0, removed = 0, modified = 0;
  // A big change adds 10 to 16 resources and 3 to 5 resource types, and one module. A small one
  // mostly modifies resources and 10% of the time moves the type count by one either way.
  if (big) {
    added = static_cast<int>(rng.range(10, 16));
    modified = static_cast<int>(rng.range(3, 7));
    removed = static_cast<int>(rng.range(0, 2));
    types_ += static_cast<int>(rng.range(3, 5));
    ++modules_;
  } else {
    modified = static_cast<int>(rng.range(1, 3));
    added = rng.chance(0.35) ? static_cast<int>(rng.range(1, 2)) : 0;
    removed = rng.chance(0.3) ? 1 : 0;
    if (rng.chance(0.1)) types_ += rng.chance(0.5) ? 1 : -1;
  }
  resources_ += added - removed;
  // The serial rises by exactly one per call, whatever changed.
  serial_ += 1;
  json changed = json::array();
  // The 24-entry cap holds across all three calls together. Once it is reached, the loop stops
  // drawing, so later actions may be left out entirely.
  auto note = [&](const char* action, int count) {
    for (int k = 0; k < count && changed.size() < 24; ++k) {
      const std::string type = rng.pick(kTypes);
      changed.push_back(json{{"address", type + "." + rng.pick(kNames)}, {"type", type}, {"action", action}});
    }
  };
  // Creates are listed first, so a big change with 16 creates leaves room for only 8 delete and
  // update entries.
  note("create", added);
  note("delete", removed);
  note("update", modified);
  return json{{"tool", "terraform"},
              {"terraform_version", "1.7.5"},
              {"root_module", "infra/terraform"},
              {"workspace", "production"},
              {"state_serial", serial_},
              {"structure",
               {{"resource_count", resources_},
                {"resource_types", types_},
                {"module_count", modules_},
                {"data_source_count", data_sources_},
                {"provider_count", 3}}},
              {"diff", {{"resources_added", added}, {"resources_removed", removed}, {"resources_modified", modified}}},
              {"changed_resources", std::move(changed)},
              {"providers",
               json::array({json{{"name", "hashicorp/aws"}, {"version", "5.44.0"}},
                            json{{"name", "hashicorp/random"}, {"version", "3.6.0"}},
                            json{{"name", "hashicorp/tls"}, {"version", "4.0.5"}}})},
              {"trigger", trigger_of(commit)}};
}

// ---------------------------------------------------------------------------

json ReleaseFeed::release(Rng& rng, const Commit& commit, std::int64_t initiated_at,
                          const std::vector<std::string>& notes, bool prerelease, bool hotfix) {
  // A candidate raises rc_ and previews the next minor without changing it: minor_ 4 and rc_ 1
  // give "v1.5.0-rc.1". A final release after candidates bumps the minor and clears rc_, which
  // gives v1.5.0. Otherwise hotfixes bump the patch, and other releases bump the minor 30% of the
  // time.
  std::string tag;
  if (prerelease) {
    ++rc_;
    tag = "v1." + std::to_string(minor_ + 1) + ".0-rc." + std::to_string(rc_);
  } else {
    // Short-circuiting skips the 0.3 draw when candidates are pending or when this is a hotfix.
    if (rc_ > 0 || (!hotfix && rng.chance(0.3))) {
      ++minor_;
      patch_ = 0;
      rc_ = 0;
    } else {
      ++patch_;
    }
    tag = "v" + semver(1, minor_, patch_);
  }
  // The version is the tag without its leading "v", for example "1.5.0-rc.1".
  const std::string version = tag.substr(1);
  const std::int64_t completed_at = initiated_at + rng.range(150, 480);
  json timing = {{"initiated_at", iso_time(initiated_at)}, {"completed_at", iso_time(completed_at)}};
  // A last_initiated_ of 0 is read as no earlier release, so the first release has no interval.
  if (last_initiated_ != 0) timing["since_previous_seconds"] = initiated_at - last_initiated_;
  timing["duration_seconds"] = completed_at - initiated_at;
  last_initiated_ = initiated_at;

  json assets = json::array();
  // The wheel and the source archive are in every release.
  assets.push_back(json{{"name", "ferrule-" + version + "-py3-none-any.whl"},
                        {"size_bytes", rng.range(380'000, 420'000)}, {"download_count", rng.range(0, 40)}});
  assets.push_back(json{{"name", "ferrule-" + version + ".tar.gz"},
                        {"size_bytes", rng.range(290'000, 320'000)}, {"download_count", rng.range(0, 12)}});
  // Candidates skip the checksums and web bundle; hotfixes ship the packages only.
  if (!hotfix) {
    // The SBOM comes with finals and candidates but not with hotfixes.
    assets.push_back(json{{"name", "sbom.spdx.json"}, {"size_bytes", rng.range(60'000, 90'000)},
                          {"download_count", rng.range(0, 5)}});
  }
  // Only a final non-hotfix release gets the checksums, and 30% of those also get the web bundle.
  if (!prerelease && !hotfix) {
    assets.push_back(json{{"name", "SHA256SUMS"}, {"size_bytes", rng.range(200, 260)},
                          {"download_count", rng.range(0, 5)}});
    if (rng.chance(0.3)) {
      assets.push_back(json{{"name", "ferrule-web-" + version + ".zip"},
                            {"size_bytes", rng.range(1'400'000, 1'700'000)}, {"download_count", rng.range(0, 9)}});
    }
  }
  std::string body = hotfix ? "## Hotfix\n" : "## Changes\n";
  std::size_t listed = 0;
  // Notes are walked newest last to first, so the body lists the latest commit subjects first, at
  // most 12 of them.
  for (auto it = notes.rbegin(); it != notes.rend() && listed < 12; ++it, ++listed) {
    body += "- " + first_line(*it) + "\n";
  }
  const auto asset_count = static_cast<std::int64_t>(assets.size());
  return json{{"tag_name", tag},
              {"name", "ferrule " + version},
              {"target_commitish", commit.sha},
              {"is_prerelease", prerelease},
              {"is_draft", false},
              {"author", pick_author(rng).login},
              {"timing", std::move(timing)},
              {"asset_count", asset_count},
              {"assets", std::move(assets)},
              {"body", body},
              {"html_url", repo_url() + "/releases/tag/" + tag},
              {"trigger", trigger_of(commit)}};
}

// ---------------------------------------------------------------------------

SecurityFeed::Finding SecurityFeed::new_finding(Rng& rng, bool severe) {
  static const char* const kPackages[] = {"openssl", "libssl3", "zlib1g", "libexpat1", "urllib3", "requests",
                                          "cryptography", "jinja2", "pillow", "curl", "libcurl4", "setuptools",
                                          "idna", "certifi", "sqlparse", "libxml2", "gnutls28", "tar", "numpy",
                                          "pyarrow"};
  static const char* const kIssues[] = {"denial of service via crafted input", "heap buffer overflow",
                                        "improper certificate validation", "path traversal in archive extraction",
                                        "HTTP request smuggling", "regular expression denial of service",
                                        "use-after-free in parser", "information disclosure in error pages"};
  // The id is an advisory number 80% of the time, with a prefix digit of 3 or 4 and a number from
  // 1000 to 52999. Otherwise it is three 4-character hex groups, drawn last to first.
  Finding f;
  // One draw a statement, in the order the files were made in (as above).
  if (rng.chance(0.8)) {
    const std::int64_t number = rng.range(1000, 52999);
    const std::int64_t year = rng.range(3, 4);
    f.id = "CVE-202" + std::to_string(year) + "-" + std::to_string(number);
  } else {
    const std::string third = rng.hex(4);
    const std::string second = rng.hex(4);
    const std::string first = rng.hex(4);
    f.id = "GHSA-" + first + "-" + second + "-" + third;
  }
  f.package = rng.pick(kPackages);
  const int major = static_cast<int>(rng.range(1, 3)), minor = static_cast<int>(rng.range(0, 20)),
            patch = static_cast<int>(rng.range(0, 9));
  f.installed = semver(major, minor, patch);
  // 70% of findings have a fixed version 1 to 3 patches ahead. The rest have an empty string,
  // which scan() treats as not fixable.
  f.fixed = rng.chance(0.7) ? semver(major, minor, patch + static_cast<int>(rng.range(1, 3))) : "";
  static const char* const kSevere[] = {"critical", "high", "high"};
  static const char* const kMild[] = {"medium", "medium", "low", "low", "unknown"};
  // Repeated entries act as weights. Severe findings are high 2 times in 3 and otherwise critical.
  // Mild ones are medium or low 2 times in 5 each and unknown 1 time in 5.
  f.severity = severe ? rng.pick(kSevere) : rng.pick(kMild);
  f.title = f.package + ": " + rng.pick(kIssues);
  return f;
}

// Writes one scan from the list of open findings. The first call seeds three mild ones. A spike
// adds a batch that includes a forced critical. Other scans either remediate a crowded list or
// churn it gently, then let a critical finding appear or close. The summary counts the list as it
// stands.
json SecurityFeed::scan(Rng& rng, const Commit& commit, const std::string& reason, bool spike) {
  if (!seeded_) {
    seeded_ = true;
    for (int k = 0; k < 3; ++k) open_.push_back(new_finding(rng, false));
  }
  if (spike) {
    const int severe = static_cast<int>(rng.range(5, 8));
    const int mild = static_cast<int>(rng.range(3, 6));
    for (int k = 0; k < severe; ++k) open_.push_back(new_finding(rng, true));
    for (int k = 0; k < mild; ++k) open_.push_back(new_finding(rng, false));
    // mild + 1 steps back from the end lands on the last severe finding. For example, with 5
    // severe and 3 mild added, it is the 5th severe one.
    open_[open_.size() - static_cast<std::size_t>(mild + 1)].severity = "critical";
  } else {
    // More than 8 open findings mark the time after a spike. 70% of the time, 2 to 4 fixable
    // findings are closed, oldest first.
    if (open_.size() > 8 && rng.chance(0.7)) {
      // Remediation after a spike: the fixable findings go first.
      int fixes = static_cast<int>(rng.range(2, 4));
      for (auto it = open_.begin(); it != open_.end() && fixes > 0;) {
        if (!it->fixed.empty()) {
          it = open_.erase(it);
          --fixes;
        } else {
          ++it;
        }
      }
      // When too few were fixable and more than 8 are still open, the oldest finding is closed
      // whether or not it has a fix.
      if (fixes > 0 && open_.size() > 8) open_.erase(open_.begin());
    } else {
      // Everyday churn: advisories are published and base images patched.
      if (open_.size() > 2 && rng.chance(0.3)) {
        // Closes one finding at a random position, only while more than 2 are open.
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(rng.next() % open_.size()));
      }
      if (rng.chance(0.3)) open_.push_back(new_finding(rng, false));
    }
    // Now and then a critical advisory stays open for a few days until fixed.
    const auto critical_open = std::find_if(open_.begin(), open_.end(),
                                            [](const Finding& f) { return f.severity == "critical"; });
    // Runs only on non-spike scans. With no critical open, one appears 20% of the time. With a
    // critical open and at most 8 findings, the first critical closes 25% of the time.
    if (critical_open == open_.end() && rng.chance(0.2)) {
      open_.push_back(new_finding(rng, true));
      open_.back().severity = "critical";
    } else if (critical_open != open_.end() && open_.size() <= 8 && rng.chance(0.25)) {
      open_.erase(critical_open);
    }
  }

  // Each comparison adds 1 or 0, so findings with any other severity text go into no count but
  // still go into total.
  std::int64_t critical = 0, high = 0, medium = 0, low = 0, unknown = 0;
  json findings = json::array();
  for (const Finding& f : open_) {
    critical += f.severity == "critical";
    high += f.severity == "high";
    medium += f.severity == "medium";
    low += f.severity == "low";
    unknown += f.severity == "unknown";
    findings.push_back(json{{"id", f.id},
                            {"package", f.package},
                            {"installed_version", f.installed},
                            {"fixed_version", f.fixed},
                            {"severity", f.severity},
                            {"title", f.title},
                            {"primary_url", "https://avd.example.org/nvd/" + f.id}});
  }
  return json{{"scanner", "trivy"},
              {"scanner_version", "0.50.1"},
              {"scan_reason", reason},
              {"target", "registry.ferrule.dev/ferrule/service:" + commit.sha.substr(0, 12)},
              {"artifact_type", "container_image"},
              {"os", {{"family", "debian"}, {"name", "12.5"}}},
              {"summary",
               {{"total", static_cast<std::int64_t>(open_.size())},
                {"critical", critical},
                {"high", high},
                {"medium", medium},
                {"low", low},
                {"unknown", unknown}}},
              {"findings", std::move(findings)},
              {"trigger", trigger_of(commit)}};
}

// ---------------------------------------------------------------------------

json ErrorFeed::occurrence(Rng& rng, const Commit& commit, std::int64_t seen_at, const std::string& release,
                           bool burst) {
  struct Issue {
    const char* type;
    const char* value;
    const char* function;
    const char* transaction;
  };
  static const Issue kEveryday[] = {
      {"KeyError", "'customer_id'", "build_invoice", "/v1/invoices"},
      {"TimeoutError", "payment gateway did not answer within 30s", "charge", "/v1/billing/charges"},
      {"IntegrityError", "duplicate key value violates unique constraint \"invoices_number_key\"", "save",
       "/v1/invoices"},
      {"ValueError", "invalid literal for int() with base 10: ''", "parse_page", "/v1/reports"},
      {"AttributeError", "'NoneType' object has no attribute 'email'", "notify_owner", "task:send_reminders"},
      {"ConnectionError", "Error 111 connecting to redis:6379. Connection refused.", "get", "/v1/search"},
      {"PermissionDenied", "user lacks scope reports:export", "check_scope", "/v1/reports/export"},
      {"ValidationError", "1 validation error for InvoiceCreate: amount must be positive", "validate",
       "/v1/invoices"},
  };
  static const Issue kBurst[] = {
      {"OperationalError", "QueuePool limit of size 20 overflow 10 reached, connection timed out", "connect",
       "/v1/ledger/entries"},
      {"TimeoutError", "statement timeout while building ledger snapshot", "snapshot", "task:ledger_snapshot"},
      {"MemoryError", "unable to allocate 512 MiB for export buffer", "render", "/v1/exports"},
  };
  const std::size_t everyday = sizeof(kEveryday) / sizeof(kEveryday[0]);
  // One index spans both tables. A burst picks one of the three burst issues 80% of the time, at
  // everyday + 0..2, and otherwise an everyday issue, so the ids derived from index stay fixed for
  // each issue.
  const std::size_t index = burst && rng.chance(0.8) ? everyday + rng.next() % 3 : rng.next() % everyday;
  const Issue& issue = index < everyday ? kEveryday[index] : kBurst[index - everyday];

  std::int64_t events = 0, users = 0;
  // Bursts have hundreds to thousands of events. Other occurrences derive users from events: 10
  // events and a factor of 0.45 give 1 + 4 = 5 users.
  if (burst) {
    events = rng.range(300, 2500);
    users = rng.range(80, 600);
  } else {
    events = rng.chance(0.05) ? rng.range(20, 45) : rng.range(4, 20);
    users = 1 + static_cast<std::int64_t>(static_cast<double>(events) * (0.3 + 0.3 * rng.uniform()));
  }
  // The level is "fatal" only for an unhandled burst issue. A handled burst or any everyday issue
  // gives "error".
  const bool unhandled = rng.chance(burst ? 0.85 : 0.2);

  json frames = json::array();
  // Frames run from the outer server frame through 2 to 5 in-app frames, the last one named after
  // the issue's function. A library frame is always added for burst issues and 30% of the time for
  // everyday ones.
  frames.push_back(json{{"filename", "uvicorn/protocols/http/httptools_impl.py"},
                        {"function", "run_asgi"}, {"lineno", 419}, {"in_app", false}});
  const int own = static_cast<int>(rng.range(2, 5));
  for (int k = 0; k < own; ++k) {
    frames.push_back(json{{"filename", tree_.random_source(rng)},
                          {"function", k + 1 == own ? issue.function : "handle"},
                          {"lineno", rng.range(12, 480)},
                          {"in_app", true}});
  }
  if (index >= everyday || rng.chance(0.3)) {
    frames.push_back(json{{"filename", "sqlalchemy/engine/base.py"}, {"function", "_execute_context"},
                          {"lineno", 1969}, {"in_app", false}});
  }
  // The id is derived from the index, for example index 2 gives 4100000000 + 2 × 7919 =
  // 4100015838. The short id suffix for index 2 is 102.
  const std::int64_t issue_id = 4'100'000'000 + static_cast<std::int64_t>(index) * 7919;
  return json{{"issue_id", std::to_string(issue_id)},
              {"short_id", "FERRULE-" + std::to_string(100 + index)},
              {"title", std::string(issue.type) + ": " + issue.value},
              {"culprit", std::string("ferrule in ") + issue.function},
              {"level", unhandled && burst ? "fatal" : "error"},
              {"platform", "python"},
              {"environment", "production"},
              {"release", release},
              {"first_seen", iso_time(seen_at - rng.range(0, 3600))},
              {"last_seen", iso_time(seen_at)},
              {"stats", {{"event_count", events}, {"user_count", users}, {"period", "1h"}}},
              {"is_unhandled", unhandled},
              {"tags",
               {{"runtime", "CPython 3.12.2"},
                {"server_name", "web-" + std::to_string(rng.range(1, 6))},
                {"transaction", issue.transaction}}},
              {"stacktrace", {{"frames", std::move(frames)}}},
              {"trigger", trigger_of(commit)}};
}

}  // namespace gen
