// Fixtures of the engine tests: a temporary work directory, a fixed clock,
// the language-model settings cleared, and writers of small phase-2 and
// phase-3 files and store rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "ormatel/sqlite_ormatel.h"
#include "tavren_test/temp_dir.h"

namespace sondrel::testing_support {

namespace fs = std::filesystem;
using core::json;

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A Phase 2 signal as phase 2 writes it (with the keys phase 4 never reads).
inline json signal(const std::string& family, const std::string& metric, json measure, json event_ref,
                   const std::string& unit = "modified_zscore") {
  const bool degenerate = unit == "degenerate";
  return {{"engine_id", family},
          {"source_type", family == "git" ? "git" : "other"},
          {"metric", metric},
          {"window", {{"type", "rolling"}, {"size", 50}}},
          {"baseline", {{"mean", 1.0}, {"stddev", 0.5}, {"median", 1.0}, {"mad", 0.5}}},
          {"observed", 3},
          {"deviation", {{"measure", std::move(measure)}, {"unit", unit}, {"degenerate", degenerate}}},
          {"confidence", {{"sample_count", 10}, {"status", "sufficient"}}},
          {"event_ref", std::move(event_ref)}};
}

// Phase 1 events of the three kinds whose commit and time discovery reads.
inline json git_event(const std::string& id, const std::string& commit, const std::string& committed_at) {
  return {{"event_id", id},
          {"source_family", "version_control"},
          {"source_type", "git"},
          {"observed_at", "2025-03-01T00:00:00Z"},
          {"payload", {{"commit_hash", commit}, {"committed_at", committed_at}, {"files", {"a.py"}}}}};
}
inline json ci_event(const std::string& id, const std::string& commit, const std::string& created_at) {
  return {{"event_id", id},
          {"source_family", "ci"},
          {"source_type", "github_actions"},
          {"observed_at", "2025-03-01T00:00:00Z"},
          {"payload", {{"trigger", {{"commit_sha", commit}}}, {"timing", {{"created_at", created_at}}}}}};
}
inline json release_event(const std::string& id, const std::string& initiated_at) {
  return {{"event_id", id},
          {"source_family", "deployment"},
          {"source_type", "github_releases"},
          {"observed_at", "2025-03-01T00:00:00Z"},
          {"payload", {{"timing", {{"initiated_at", initiated_at}}}}}};
}

inline core::TimePoint fixed_time() {
  using namespace std::chrono;
  return core::TimePoint(sys_days(year(2025) / 3 / 1)) + hours(12);
}

class WorkDirTest : public tavren_test::TempDirTest {
 protected:
  // No environment file reaches the tests: the first engine of the process
  // loads the one TAVREN_ENV_FILE names, here none.
  WorkDirTest()
      : env_file_("TAVREN_ENV_FILE", ""),
        phase4b_("PHASE4B_ENABLED", nullptr),
        phase31_("PHASE31_ENABLED", nullptr),
        model_("PHASE4B_MODEL", nullptr),
        anthropic_key_("ANTHROPIC_API_KEY", nullptr) {
    core::set_clock([] { return fixed_time(); });
  }
  ~WorkDirTest() override {
    core::set_clock({});
    core::set_steady_clock({});
  }

  void write_event(const std::string& file, const json& event) const {
    write(fs::path("events") / file, core::to_indented(event));
  }
  void write_signals(const std::string& family, const json& signals) const {
    write(fs::path("phase2") / (family + "_signals.json"), core::to_indented(signals));
  }
  // A work directory in which discovery finds one presence candidate per
  // family of `families` and git metric of `git_metrics`, and nothing else:
  // 36 commits (events g00..g35 on commits c00..c35); on the first six each
  // family has a run (events <family>00..05, a run_duration that does not
  // deviate) and every git metric is higher. Every event lies in one time
  // window, so the temporal pass aligns nothing.
  void write_presence_work_dir(const std::vector<std::string>& families,
                               const std::vector<std::string>& git_metrics) const {
    auto numbered = [](const std::string& prefix, int i) { return prefix + (i < 10 ? "0" : "") + std::to_string(i); };
    json git = json::array();
    std::vector<json> runs(families.size(), json::array());
    for (int i = 0; i < 36; ++i) {
      const std::string id = numbered("g", i), commit = numbered("c", i);
      write_event(id + ".json", git_event(id, commit, "2024-01-15T10:00:00Z"));
      const double value = i < 6 ? (i % 2 == 0 ? 2.0 : 4.0) : (i % 2 == 0 ? 0.0 : 2.0);
      for (const std::string& metric : git_metrics) git.push_back(signal("git", metric, value, id));
      if (i >= 6) continue;
      for (std::size_t f = 0; f < families.size(); ++f) {
        const std::string run = numbered(families[f], i);
        write_event(run + ".json", ci_event(run, commit, "2024-01-15T11:00:00Z"));
        runs[f].push_back(signal(families[f], "run_duration", 0.3, run));
      }
    }
    write_signals("git", git);
    for (std::size_t f = 0; f < families.size(); ++f) write_signals(families[f], runs[f]);
  }

  fs::path db_path() const { return dir_ / "phase4" / "knowledge.db"; }
  fs::path summary_path() const { return dir_ / "phase4" / "phase4_summary.json"; }

  // The time text `days` days before the fixed clock.
  static std::string days_ago(int days) { return core::time_text(fixed_time() - std::chrono::days(days)); }

  // A Pattern Object stored directly; returns its id.
  static std::string store_pattern(ormatel::SQLiteOrmatel& kb, const std::string& fingerprint, json extra = {}) {
    json pattern = {{"fingerprint", fingerprint},
                    {"discovery_method", "cooccurrence"},
                    {"pattern_type", "co_deviation"},
                    {"sources", {"ci", "git"}},
                    {"metrics", {"run_duration", "files_touched"}},
                    {"description_statistical", "Signals co-occur."}};
    if (extra.is_object()) {
      for (const auto& [k, v] : extra.items()) pattern[k] = v;
    }
    return kb.create_pattern(pattern);
  }

 private:
  ScopedEnv env_file_, phase4b_, phase31_, model_, anthropic_key_;
};

}  // namespace sondrel::testing_support
