// Payload builders of the ten event families. Each feed keeps the state of its
// source system as the synthetic history advances (test suite size, dependency
// list, API and infrastructure shape, release versions, open findings, known
// error issues) and turns one observation into the payload map of a Phase 1
// event. Owned by one generator run; not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "repo_tree.h"
#include "rng.h"

namespace gen {

using core::json;

// "2024-03-04T08:30:00Z" for seconds since the epoch.
std::string iso_time(std::int64_t epoch_seconds);

struct Author {
  const char* name;
  const char* email;
  const char* login;
};
const Author& pick_author(Rng& rng);

struct Commit {
  int index = 0;
  std::string sha;
  std::string message;
  std::int64_t time = 0;  // commit time, epoch seconds
};

// The `trigger` map of every non-commit event.
json trigger_of(const Commit& commit);

// Commit message for a change (dependency/schema/config flags add their subject).
std::string commit_message(Rng& rng, const Change& change, bool deps, bool schema, bool config);

json commit_payload(Rng& rng, const Change& change, const Commit& commit, const Commit* parent,
                    const Author& author, std::int64_t authored_at);
json commit_attestation(Rng& rng, const Commit& commit, const Author& author);

// One CI workflow run and the times that the test and coverage reports need.
struct CiRun {
  json payload;
  std::int64_t started_at = 0;
  std::int64_t completed_at = 0;
  std::int64_t tests_started_at = 0;
  bool tests_ran = false;  // the test step ran (a failed lint job skips it)
  bool failed = false;
};

// Workflow runs of the CI service: run ids and numbers per workflow, jobs and
// steps with their timings and outcomes.
class CiFeed {
 public:
  static constexpr int kWorkflows = 3;  // two test matrix runs, then integration
  static const char* workflow_name(int workflow);

  // `failed_tests` > 0 fails a test workflow; `fail_chance` covers the other
  // ways a run fails; `slowdown` stretches the test steps.
  CiRun run(Rng& rng, int workflow, const Commit& commit, std::int64_t created_at, int failed_tests,
            double fail_chance, double slowdown, double test_seconds, int attempt);

 private:
  std::int64_t next_run_id_ = 8'412'000'000;
  int run_number_[kWorkflows] = {1200, 1200, 640};
};

// JUnit reports of the unit suite: its size grows as tests are added; a report
// keeps the failing, some skipped and the slowest passing cases.
class TestFeed {
 public:
  explicit TestFeed(const RepoTree& tree);
  void on_commit(Rng& rng, const Change& change);  // suites grow with test changes
  double typical_seconds() const { return 150.0 + 0.045 * total_; }
  json report(Rng& rng, const Commit& commit, const std::string& python, int failed,
              double duration, std::int64_t started_at);

 private:
  std::string case_name(Rng& rng) const;
  std::vector<std::string> test_files_;
  int total_ = 742;
};

// Cobertura summaries: overall and per-package line and branch rates around a
// stable level, lowered by `drop`.
class CoverageFeed {
 public:
  explicit CoverageFeed(const RepoTree& tree);
  json report(Rng& rng, const Commit& commit, double drop);

 private:
  std::vector<std::string> packages_;
  std::int64_t lines_valid_ = 14'200;
  std::int64_t branches_valid_ = 3'900;
};

// The pip and npm dependency lists: version bumps, occasional additions and
// the trimming of what a large addition brought in.
class DependencyFeed {
 public:
  DependencyFeed();
  // A change of the pip or npm manifest; `jump` adds a bundle of new packages
  // (and, for npm, a deeper tree).
  json change(Rng& rng, const Commit& commit, bool npm, bool jump);

 private:
  struct Dep {
    std::string name;
    int major, minor, patch;
    bool direct;
    bool extra;  // came in with a jump; removed again over time
  };
  static std::string version_of(const Dep& dep);
  std::vector<Dep> pip_;
  std::vector<Dep> npm_;
  int npm_depth_ = 6;
  int jumps_ = 0;
};

// The OpenAPI document's size and the differences each schema change makes.
class SchemaFeed {
 public:
  json change(Rng& rng, const Commit& commit, const std::string& module, bool big);

 private:
  int endpoints_ = 46, types_ = 38, fields_ = 312, minor_ = 3, patch_ = 0;
};

// The Terraform root module: resource counts and the changes of each plan.
class ConfigFeed {
 public:
  json change(Rng& rng, const Commit& commit, bool big);

 private:
  int resources_ = 58, types_ = 21, modules_ = 6, data_sources_ = 7, serial_ = 100;
};

// Releases: version tags, candidates and hotfixes, assets and the time since
// the previous release.
class ReleaseFeed {
 public:
  json release(Rng& rng, const Commit& commit, std::int64_t initiated_at,
               const std::vector<std::string>& notes, bool prerelease, bool hotfix);
  bool any() const { return last_initiated_ != 0; }

 private:
  int minor_ = 3, patch_ = 0, rc_ = 0;
  std::int64_t last_initiated_ = 0;
};

// Image scans: the open findings, which come and go, with a critical one now
// and then and a spike when a large dependency addition lands.
class SecurityFeed {
 public:
  // `spike` adds a batch of new findings, some critical.
  json scan(Rng& rng, const Commit& commit, const std::string& reason, bool spike);

 private:
  struct Finding {
    std::string id, package, installed, fixed, severity, title;
  };
  Finding new_finding(Rng& rng, bool severe);
  std::vector<Finding> open_;
  bool seeded_ = false;
};

// Error-tracking issues seen in production; `burst` brings the heavy ones.
// Reads the repository tree for stack frames; the tree must outlive it.
class ErrorFeed {
 public:
  explicit ErrorFeed(const RepoTree& tree) : tree_(tree) {}
  json occurrence(Rng& rng, const Commit& commit, std::int64_t seen_at, const std::string& release,
                  bool burst);

 private:
  const RepoTree& tree_;
};

}  // namespace gen
