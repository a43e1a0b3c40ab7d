#include "generator.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/file_writer.h"
#include "core/folders.h"
#include "brief.h"
#include "core/json.h"
#include "payloads.h"
#include "repo_tree.h"
#include "rng.h"

namespace gen {

namespace {

constexpr std::int64_t kStart = 1709541000;  // Monday 2024-03-04T08:30:00Z
constexpr std::int64_t kDay = 86400;

// Streams of the one seed, so that each source system draws its own numbers.
enum Stream : std::uint64_t {
  kPlanStream = 1, kTreeStream, kCommitStream, kCiStream, kTestStream, kCoverageStream,
  kDependencyStream, kSchemaStream, kConfigStream, kReleaseStream, kSecurityStream, kErrorStream,
  kTimeStream
};

// A stretch of commits where the project misbehaves: big scattered commits,
// failing and slower CI, falling coverage, a dependency jump, a findings spike
// and an error burst, so the later phases have something to find.
struct Episode {
  int start = 0;
  int length = 0;
};

std::vector<Episode> plan_episodes(int commits, Rng& rng) {
  std::vector<Episode> episodes;
  if (commits < 12) return episodes;
  if (commits < 200) {
    // Late enough that every family has a baseline of more than five events.
    Episode e;
    e.start = commits * 13 / 20;
    e.length = std::clamp(commits / 6, 5, 10);
    e.length = std::min(e.length, commits - 1 - e.start);
    episodes.push_back(e);
    return episodes;
  }
  int start = 120;
  while (true) {
    const int length = static_cast<int>(rng.range(8, 14));
    if (start + length > commits - 10) break;
    episodes.push_back({start, length});
    start += static_cast<int>(rng.range(220, 320));
  }
  return episodes;
}

// Commit times on weekday working hours, a few per day.
std::vector<std::int64_t> plan_times(int commits, Rng& rng) {
  std::vector<std::int64_t> times;
  times.reserve(static_cast<std::size_t>(commits) + 1);
  std::int64_t t = kStart;
  for (int i = 0; i <= commits; ++i) {
    times.push_back(t);
    t += 600 + static_cast<std::int64_t>(rng.skewed(0.0, 6.0 * 3600.0));
    const std::int64_t day_start = t - t % kDay;
    if (t - day_start >= 19 * 3600) {
      std::int64_t next = day_start + kDay;
      // 1970-01-01 was a Thursday: (days + 3) % 7 is 0 on Mondays.
      while (((next / kDay) + 3) % 7 >= 5) next += kDay;
      t = next + 8 * 3600 + rng.range(0, 90 * 60);
    }
  }
  return times;
}

class EventWriter {
 public:
  EventWriter(std::filesystem::path folder, std::uint64_t seed, Detail detail)
      : folder_(std::move(folder)), key_(seed * 0x2545f4914f6cdd1dULL), detail_(detail) {}

  void write(const char* family, const std::string& type, std::int64_t observed_at, json payload,
             json attestation = nullptr) {
    // splitmix64 is a bijection of its state, so ids of one history never collide.
    std::uint64_t state = key_ + count_ * 0x9e3779b97f4a7c15ULL;
    const std::uint64_t bits = splitmix64(state);
    static const char kHex[] = "0123456789abcdef";
    std::string id = type + "-";
    for (int shift = 60; shift >= 0; shift -= 4) id += kHex[(bits >> shift) & 15];
    ++count_;
    // Details go after the feeds drew every number, so both forms tell one history.
    if (detail_ == Detail::kBrief) drop_details(type, payload);

    json event = json::object();
    event["event_id"] = id;
    event["source_family"] = family;
    event["source_type"] = type;
    event["observed_at"] = iso_time(observed_at);
    event["payload"] = std::move(payload);
    if (!attestation.is_null()) event["attestation"] = std::move(attestation);
    const std::string text = core::to_indented(event);
    core::write_file_atomic(folder_ / (id + ".json"), text);
    stats_.events += 1;
    stats_.bytes += text.size();
  }

  const Stats& stats() const { return stats_; }

 private:
  std::filesystem::path folder_;
  std::uint64_t key_;
  Detail detail_;
  std::uint64_t count_ = 0;
  Stats stats_;
};

class History {
 public:
  History(const Options& options, EventWriter& out)
      : options_(options),
        out_(out),
        plan_rng_(options.seed, kPlanStream),
        tree_rng_(options.seed, kTreeStream),
        commit_rng_(options.seed, kCommitStream),
        ci_rng_(options.seed, kCiStream),
        test_rng_(options.seed, kTestStream),
        coverage_rng_(options.seed, kCoverageStream),
        dep_rng_(options.seed, kDependencyStream),
        schema_rng_(options.seed, kSchemaStream),
        config_rng_(options.seed, kConfigStream),
        release_rng_(options.seed, kReleaseStream),
        security_rng_(options.seed, kSecurityStream),
        error_rng_(options.seed, kErrorStream),
        time_rng_(options.seed, kTimeStream),
        tree_(tree_rng_),
        tests_(tree_),
        coverage_(tree_),
        errors_(tree_) {}

  void run() {
    const int commits = options_.commits;
    std::vector<Episode> episodes;
    if (options_.drifts) episodes = plan_episodes(commits, plan_rng_);
    const std::vector<std::int64_t> times = plan_times(commits, time_rng_);
    for (int i = 0; i < commits; ++i) {
      offset_ = -1;
      since_episode_ = -1;
      for (const Episode& e : episodes) {
        if (i >= e.start && i < e.start + e.length) {
          offset_ = i - e.start;
          length_ = e.length;
        }
        if (i >= e.start + e.length) since_episode_ = i - (e.start + e.length);
      }
      step(i, times[static_cast<std::size_t>(i)], times[static_cast<std::size_t>(i) + 1]);
    }
  }

 private:
  bool in_episode() const { return offset_ >= 0; }

  void step(int index, std::int64_t time, std::int64_t next_time) {
    // What the commit is: in an episode mostly big scattered changes, and the
    // dependency, schema and configuration jumps on its first commits.
    Change change = in_episode() && (offset_ == 0 || commit_rng_.chance(0.65)) ? tree_.scattered_change(commit_rng_)
                                                                               : tree_.routine_change(commit_rng_);
    bool deps = commit_rng_.chance(0.28) || since_deps_ >= 6;
    bool npm = commit_rng_.chance(0.3);
    bool jump = false;
    bool schema = commit_rng_.chance(0.18) || since_schema_ >= 7;
    bool config = commit_rng_.chance(0.2) || since_config_ >= 6;
    bool schema_big = false, config_big = false;
    if (in_episode()) {
      if (offset_ == 0) deps = jump = true, npm = false;
      if (offset_ == 3) deps = jump = npm = true;
      if (offset_ == 1) schema = schema_big = true;
      if (offset_ == 2) config = config_big = true;
    }
    if (deps) tree_.add_dependency_files(commit_rng_, change, npm);
    if (schema) tree_.add_schema_files(commit_rng_, change);
    if (config) tree_.add_config_files(commit_rng_, change);
    since_deps_ = deps ? 0 : since_deps_ + 1;
    since_schema_ = schema ? 0 : since_schema_ + 1;
    since_config_ = config ? 0 : since_config_ + 1;
    tests_.on_commit(test_rng_, change);

    Commit commit;
    commit.index = index;
    commit.sha = commit_rng_.hex(40);
    commit.message = commit_message(commit_rng_, change, deps, schema, config);
    commit.time = time;
    const Author& author = pick_author(commit_rng_);
    const std::int64_t authored = commit_rng_.chance(0.5) ? time : time - commit_rng_.range(60, 7200);
    // Where one event takes several draws, each is a statement of its own, in
    // the order the histories were first made in: the order in which a call's
    // arguments are worked out is each compiler's own.
    json attestation = commit_attestation(commit_rng_, commit, author);
    json payload = commit_payload(commit_rng_, change, commit, index > 0 ? &previous_ : nullptr, author, authored);
    out_.write("version_control", "git", time + commit_rng_.range(20, 120), std::move(payload), std::move(attestation));

    run_ci(commit);

    if (deps) {
      out_.write("dependency", npm ? "npm" : "pip", time, dependencies_.change(dep_rng_, commit, npm, jump));
      // A new image is built and scanned after a dependency change.
      json scan = security_.scan(security_rng_, commit, "dependency_change", jump && !npm);
      out_.write("security", "trivy", time + security_rng_.range(600, 1500), std::move(scan));
    }
    if (schema) out_.write("schema", "openapi", time, schema_.change(schema_rng_, commit, change.module, schema_big));
    if (config) out_.write("config", "terraform", time, config_.change(config_rng_, commit, config_big));

    release_notes_.push_back(commit.message);
    ++since_release_;
    // Outside episodes a release every few commits, a release candidate now and
    // then; an episode ends in a candidate followed by two quick hotfixes.
    const bool hotfix = !in_episode() && (since_episode_ == 0 || since_episode_ == 2);
    const bool routine = !in_episode() && ((since_release_ >= 3 && release_rng_.chance(0.35)) || since_release_ >= 5);
    const bool prerelease = (in_episode() && offset_ == length_ - 1) || (routine && !hotfix && release_rng_.chance(0.25));
    if (prerelease || hotfix || routine) {
      const std::int64_t initiated = time + release_rng_.range(900, 3000);
      json payload = releases_.release(release_rng_, commit, initiated, release_notes_, prerelease, hotfix);
      release_ = "ferrule@" + payload["tag_name"].get<std::string>().substr(1);
      const std::int64_t completed = initiated + payload["timing"]["duration_seconds"].get<std::int64_t>();
      out_.write("deployment", "github_releases", completed + release_rng_.range(20, 120), std::move(payload));
      release_notes_.clear();
      since_release_ = 0;
    }

    // Production errors arrive at their own pace until the next commit.
    const bool burst = (in_episode() && offset_ >= 2) || (since_episode_ >= 0 && since_episode_ <= 2);
    const int errors = burst ? static_cast<int>(error_rng_.range(3, 5)) : static_cast<int>(error_rng_.range(0, 2));
    const std::int64_t span = std::max<std::int64_t>(next_time - time, 600);
    for (int k = 0; k < errors; ++k) {
      const std::int64_t seen = time + 60 + static_cast<std::int64_t>(error_rng_.uniform() * static_cast<double>(span - 60));
      json occurrence = errors_.occurrence(error_rng_, commit, seen, release_, burst);
      out_.write("error_tracking", "sentry", seen + error_rng_.range(30, 300), std::move(occurrence));
    }

    // The nightly scan at 02:00 of every day up to the next commit.
    for (std::int64_t night = time - time % kDay + 2 * 3600; night <= next_time; night += kDay) {
      if (night <= time) continue;
      json scan = security_.scan(security_rng_, commit, "scheduled", false);
      out_.write("security", "trivy", night + security_rng_.range(0, 1200), std::move(scan));
    }
    previous_ = commit;
  }

  void run_ci(const Commit& commit) {
    // Coverage falls while an episode adds untested code and recovers afterwards.
    if (in_episode()) {
      coverage_drop_ = std::min(0.085, 0.018 * (offset_ + 1));
      peak_drop_ = coverage_drop_;
    } else if (since_episode_ >= 0) {
      coverage_drop_ = peak_drop_ * std::max(0.0, 1.0 - since_episode_ / 12.0);
    }
    const double slowdown = in_episode() ? 1.45 + 0.35 * ci_rng_.uniform() : 1.0;
    // Both matrix runs see the same broken tests.
    int broken_tests = 0;
    if (in_episode()) {
      broken_tests = ci_rng_.chance(0.85) ? static_cast<int>(ci_rng_.range(3, 18)) : 0;
    } else if (ci_rng_.chance(0.1)) {
      broken_tests = 1;  // a flaky test
    }
    for (int w = 0; w < CiFeed::kWorkflows; ++w) {
      const bool integration = w == 2;
      // A flaky test fails on one matrix run only.
      const int failed = integration ? 0 : (in_episode() || w == 0 ? broken_tests : 0);
      const double fail_chance = integration ? (in_episode() ? 0.45 : 0.05) : (in_episode() ? 0.1 : 0.015);
      const double test_seconds = tests_.typical_seconds() * slowdown * ci_rng_.normal(1.0, 0.03);
      const std::int64_t created = commit.time + ci_rng_.range(5, 40);
      CiRun run = ci_.run(ci_rng_, w, commit, created, failed, fail_chance, slowdown, test_seconds, 1);
      out_.write("ci", "github_actions", run.completed_at + ci_rng_.range(5, 30), std::move(run.payload));
      if (run.failed && !in_episode() && ci_rng_.chance(0.3)) {
        CiRun again = ci_.run(ci_rng_, w, commit, run.completed_at + ci_rng_.range(120, 900), 0, 0.01, 1.0,
                              test_seconds, 2);
        out_.write("ci", "github_actions", again.completed_at + ci_rng_.range(5, 30), std::move(again.payload));
      }
      if (integration || !run.tests_ran) continue;
      const std::int64_t reported = run.completed_at + test_rng_.range(10, 60);
      out_.write("testing", "junit_xml", reported,
                 tests_.report(test_rng_, commit, w == 0 ? "3.11" : "3.12", failed, test_seconds, run.tests_started_at));
      if (w == 1) {
        json report = coverage_.report(coverage_rng_, commit, coverage_drop_);
        out_.write("coverage", "coverage_xml", reported + coverage_rng_.range(5, 20), std::move(report));
      }
    }
  }

  const Options& options_;
  EventWriter& out_;
  Rng plan_rng_, tree_rng_, commit_rng_, ci_rng_, test_rng_, coverage_rng_, dep_rng_, schema_rng_, config_rng_,
      release_rng_, security_rng_, error_rng_, time_rng_;
  RepoTree tree_;
  CiFeed ci_;
  TestFeed tests_;
  CoverageFeed coverage_;
  DependencyFeed dependencies_;
  SchemaFeed schema_;
  ConfigFeed config_;
  ReleaseFeed releases_;
  SecurityFeed security_;
  ErrorFeed errors_;

  Commit previous_;
  int offset_ = -1;         // position in the current episode, -1 outside
  int length_ = 0;          // length of the current episode
  int since_episode_ = -1;  // commits since the last episode ended, -1 before the first
  int since_deps_ = 0, since_schema_ = 0, since_config_ = 0, since_release_ = 0;
  double coverage_drop_ = 0.0, peak_drop_ = 0.0;
  std::vector<std::string> release_notes_;
  std::string release_ = "ferrule@1.3.0";
};

}  // namespace

Stats generate_workdir(const std::filesystem::path& tvn_dir, const Options& options) {
  if (options.commits < 0) {
    throw std::invalid_argument("commits must be 0 or more, got " + std::to_string(options.commits));
  }
  const std::filesystem::path events = tvn_dir / "events";
  std::error_code ec;
  for (const std::filesystem::path& folder : {tvn_dir, events}) {
    if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec)) {
      throw core::Error(folder.string() + " is not a folder");
    }
  }
  std::filesystem::create_directories(events, ec);
  if (ec) throw std::system_error(ec, "cannot create folder " + events.string());
  core::FolderListing listing(events);
  while (const dirent* entry = listing.next()) {
    if (std::string_view(entry->d_name).ends_with(".json")) {
      throw core::Error("events folder " + events.string() +
                        " already holds event files; generate into an empty work directory");
    }
  }
  EventWriter writer(events, options.seed, options.detail);
  History history(options, writer);
  history.run();
  return writer.stats();
}

}  // namespace gen
