// The Evidence Package.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/errors.h"
#include "veltran/veltran.h"
#include "workdir.h"

namespace veltran {
namespace {

using core::json;

// Each test writes event files into dir_ through the fixture's write_event, then builds a Veltran
// engine on that directory so that _load_events reads them back.
class EvidenceTest : public testing_support::WorkDirTest {};

// Builds a significant signal with the keys that evidence collection reads: engine_id as the
// family, metric, observed, deviation.measure and event_ref. The unit and the degenerate flag are
// fixed.
json signal(const char* family, const char* metric, const char* ref, json observed, json measure) {
  return {{"engine_id", family},
          {"metric", metric},
          {"observed", observed},
          {"deviation", {{"measure", measure}, {"unit", "modified_zscore"}, {"degenerate", false}}},
          {"event_ref", ref}};
}

// Builds a version-control commit event whose observed_at is a fixed later instant. The 2024 times
// in the expected timeline therefore show that commit lines take their time from
// payload.committed_at.
json commit_event(const std::string& id, const std::string& sha, const std::string& time, json files) {
  return {{"event_id", id},
          {"source_family", "version_control"},
          {"source_type", "git"},
          {"observed_at", "2030-01-01T00:00:00Z"},
          {"attestation", {{"commit_hash", sha}}},
          {"payload",
           {{"commit_hash", sha},
            {"message", "Commit " + id},
            {"author", "ana"},
            {"committed_at", time},
            {"files", files}}}};
}

// Expected output, traced: commits follow signal order, not commit time, so c2 is older but listed
// second, and c3 repeats sha aaa111 and adds no record. Failed and errored cases count but passed
// and skipped do not, and t1's cases are listed twice because two signals point at t1. Only direct
// dependencies appear, and findings other than lowercase critical or high, such as CVE-3 and
// CVE-4, are left out.
TEST_F(EvidenceTest, SmallWorkDirectory) {
  write_event(commit_event("c1", "aaa111", "2024-03-02T10:00:00Z", {"src/a.cc", "src/b.cc"}));
  write_event(commit_event("c2", "bbb222", "2024-03-01T09:00:00Z", {"src/b.cc", "docs/x.md"}));
  // The same commit again: no second record, and its new path is not read.
  write_event(commit_event("c3", "aaa111", "2024-03-03T09:00:00Z", {"src/new.cc"}));
  // The CI line in the timeline takes its time from timing.created_at, not observed_at.
  write_event({{"event_id", "ci1"},
               {"source_family", "ci"},
               {"source_type", "github_actions"},
               {"observed_at", "2030-01-01T00:00:00Z"},
               {"payload",
                {{"timing", {{"created_at", "2024-03-02T11:00:00Z"}}}, {"trigger", {{"commit_sha", "aaa111"}}}}}});
  // The third case has no name and is reported as unknown; since_commit comes from
  // trigger.commit_sha.
  write_event({{"event_id", "t1"},
               {"source_family", "testing"},
               {"source_type", "junit_xml"},
               {"observed_at", "2024-03-02T12:00:00Z"},
               {"payload",
                {{"trigger", {{"commit_sha", "aaa111"}}},
                 {"cases",
                  {{{"name", "parses"}, {"status", "passed"}},
                   {{"name", "rejects"}, {"status", "failed"}},
                   {{"status", "errored"}},
                   {{"name", "slow"}, {"status", "skipped"}}}}}}});
  // This event has no trigger, so its failed case gets an empty since_commit.
  write_event({{"event_id", "t2"},
               {"source_family", "testing"},
               {"source_type", "junit_xml"},
               {"observed_at", "2024-03-02T12:30:00Z"},
               {"payload", {{"cases", {{{"name", "flaky"}, {"status", "failed"}}}}}}});
  // Only requests has direct set to true. urllib3 (false) and idna (no flag) are dropped, and the
  // kept entry gets change "present".
  write_event({{"event_id", "d1"},
               {"source_family", "dependency"},
               {"source_type", "pip"},
               {"observed_at", "2024-03-02T13:00:00Z"},
               {"payload",
                {{"dependencies",
                  {{{"name", "requests"}, {"version", "2.31"}, {"direct", true}},
                   {{"name", "urllib3"}, {"version", "2.0"}, {"direct", false}},
                   {{"name", "idna"}, {"version", "3.4"}}}}}}});
  // The nameless high finding shows as unknown with an empty package after "in". The finding lines
  // appear once, right after the vulnerability_count line, although two signals point at s1.
  write_event({{"event_id", "s1"},
               {"source_family", "security"},
               {"source_type", "trivy"},
               {"observed_at", "2024-03-02T14:00:00Z"},
               {"payload",
                {{"findings",
                  {{{"id", "CVE-1"}, {"severity", "critical"}, {"package", "openssl"}},
                   {{"id", "CVE-2"}, {"severity", "high"}, {"package", "zlib"}},
                   {{"id", "CVE-3"}, {"severity", "medium"}, {"package", "zlib"}},
                   {{"id", "CVE-4"}, {"severity", "CRITICAL"}, {"package", "zlib"}},
                   {{"severity", "high"}}}}}}});
  // A commit event without source_family: only its signal line.
  write_event({{"event_id", "g9"},
               {"source_type", "git"},
               {"observed_at", "2024-03-04T00:00:00Z"},
               {"attestation", {{"commit_hash", "ccc333"}}},
               {"payload", {{"files", {"ignored.cc"}}}}});

  // Deviations print with one decimal and a direction: 3.46 becomes "3.5 above", -2.04 becomes
  // "2.0 below", and 0.0 is written as below. Observed 1000000 prints as 1e+06, and failure_rate,
  // which has no label, appears under its raw name. The signal on "missing" matches no event and
  // leaves nothing in any list.
  const json significant = {
      signal("git", "files_touched", "c1", 12, 3.46),
      signal("git", "dispersion", "c1", 2.5, 2.0),
      signal("git", "files_touched", "c2", 3, -1.6),
      signal("git", "files_touched", "c3", 1, 1.7),
      signal("ci", "run_duration", "ci1", 42, -2.04),
      signal("testing", "total_tests", "t1", 120, 2.2),
      signal("testing", "failure_rate", "t1", 0.5, 4.0),  // the same failing cases once more
      signal("testing", "total_tests", "t2", 90, 0.0),
      signal("dependency", "dependency_count", "d1", 30, 1.8),
      signal("security", "vulnerability_count", "s1", 1000000, 3.0),
      signal("security", "critical_count", "s1", 1, 5.0),  // the same findings once more
      signal("git", "files_touched", "g9", 4, 2.0),
      signal("git", "files_touched", "missing", 4, 9.0),
  };
  Veltran engine(dir_);
  // The timeline is sorted by timestamp and keeps signal order on ties, as with c1's two lines at
  // 10:00 and the security lines at 14:00. g9 shows family git with its own observed_at, and c3
  // keeps its timeline line though it has no commit record.
  EXPECT_EQ(core::to_indented(engine._collect_evidence(significant, engine._load_events())), R"json({
  "commits": [
    {
      "sha": "aaa111",
      "message": "Commit c1",
      "author": "ana",
      "timestamp": "2024-03-02T10:00:00Z",
      "files_changed": [
        "src/a.cc",
        "src/b.cc"
      ]
    },
    {
      "sha": "bbb222",
      "message": "Commit c2",
      "author": "ana",
      "timestamp": "2024-03-01T09:00:00Z",
      "files_changed": [
        "src/b.cc",
        "docs/x.md"
      ]
    }
  ],
  "files_affected": [
    {
      "path": "src/a.cc",
      "change_type": "modified",
      "first_seen_in": "aaa111"
    },
    {
      "path": "src/b.cc",
      "change_type": "modified",
      "first_seen_in": "aaa111"
    },
    {
      "path": "docs/x.md",
      "change_type": "modified",
      "first_seen_in": "bbb222"
    }
  ],
  "tests_impacted": [
    {
      "name": "rejects",
      "status_before": "passed",
      "status_now": "failed",
      "since_commit": "aaa111"
    },
    {
      "name": "unknown",
      "status_before": "passed",
      "status_now": "errored",
      "since_commit": "aaa111"
    },
    {
      "name": "rejects",
      "status_before": "passed",
      "status_now": "failed",
      "since_commit": "aaa111"
    },
    {
      "name": "unknown",
      "status_before": "passed",
      "status_now": "errored",
      "since_commit": "aaa111"
    },
    {
      "name": "flaky",
      "status_before": "passed",
      "status_now": "failed",
      "since_commit": ""
    }
  ],
  "dependencies_changed": [
    {
      "name": "requests",
      "change": "present",
      "version": "2.31"
    }
  ],
  "timeline": [
    {
      "timestamp": "2024-03-01T09:00:00Z",
      "family": "version_control",
      "event": "Files Changed: 3 (1.6 stddev below normal)"
    },
    {
      "timestamp": "2024-03-02T10:00:00Z",
      "family": "version_control",
      "event": "Files Changed: 12 (3.5 stddev above normal)"
    },
    {
      "timestamp": "2024-03-02T10:00:00Z",
      "family": "version_control",
      "event": "Change Dispersion: 2.5 (2.0 stddev above normal)"
    },
    {
      "timestamp": "2024-03-02T11:00:00Z",
      "family": "ci",
      "event": "Build Duration: 42 (2.0 stddev below normal)"
    },
    {
      "timestamp": "2024-03-02T12:00:00Z",
      "family": "testing",
      "event": "Test Count: 120 (2.2 stddev above normal)"
    },
    {
      "timestamp": "2024-03-02T12:00:00Z",
      "family": "testing",
      "event": "failure_rate: 0.5 (4.0 stddev above normal)"
    },
    {
      "timestamp": "2024-03-02T12:30:00Z",
      "family": "testing",
      "event": "Test Count: 90 (0.0 stddev below normal)"
    },
    {
      "timestamp": "2024-03-02T13:00:00Z",
      "family": "dependency",
      "event": "Total Dependencies: 30 (1.8 stddev above normal)"
    },
    {
      "timestamp": "2024-03-02T14:00:00Z",
      "family": "security",
      "event": "Vulnerabilities: 1e+06 (3.0 stddev above normal)"
    },
    {
      "timestamp": "2024-03-02T14:00:00Z",
      "family": "security",
      "event": "Vulnerability CVE-1: critical in openssl"
    },
    {
      "timestamp": "2024-03-02T14:00:00Z",
      "family": "security",
      "event": "Vulnerability CVE-2: high in zlib"
    },
    {
      "timestamp": "2024-03-02T14:00:00Z",
      "family": "security",
      "event": "Vulnerability unknown: high in "
    },
    {
      "timestamp": "2024-03-02T14:00:00Z",
      "family": "security",
      "event": "Critical Vulnerabilities: 1 (5.0 stddev above normal)"
    },
    {
      "timestamp": "2024-03-03T09:00:00Z",
      "family": "version_control",
      "event": "Files Changed: 1 (1.7 stddev above normal)"
    },
    {
      "timestamp": "2024-03-04T00:00:00Z",
      "family": "git",
      "event": "Files Changed: 4 (2.0 stddev above normal)"
    }
  ]
})json");
}

// With no signals, evidence is the five lists in this fixed key order, each one empty.
TEST_F(EvidenceTest, NothingFoundGivesFiveEmptyLists) {
  Veltran engine(dir_);
  const json none = engine._collect_evidence(json::array(), KeyedRecords{});
  EXPECT_EQ(core::to_store(none),
            R"({"commits": [], "files_affected": [], "tests_impacted": [], "dependencies_changed": [], "timeline": []})");
  // A signal whose event_ref matches no loaded event adds nothing, not even a timeline line.
  EXPECT_EQ(engine._collect_evidence(json::array({signal("git", "files_touched", "c1", 1, 2.0)}), KeyedRecords{}),
            none);
}

// Each list is cut to a cap and keeps its first entries: 20 commits, 50 files, 30 tests, 30
// dependencies and 50 timeline lines.
TEST_F(EvidenceTest, EveryListIsCutAtTheEnd) {
  json significant = json::array();
  for (int i = 0; i < 25; ++i) {
    // Commit times run backwards, so the timeline's sort matters.
    const std::string id = testing_support::numbered("c", 100 + i);
    char date[16];
    // c100 gets February 28 and c124 gets February 4, so the sorted timeline starts with c124,
    // whose observed value is 24.
    std::snprintf(date, sizeof date, "2024-02-%02d", 28 - i);
    // Three distinct paths per commit make 75 paths, cut to 50: c100 to c115 give 48, then c116/a
    // and c116/b.
    write_event(commit_event(id, testing_support::numbered("sha", i), date,
                             {id + "/a", id + "/b", id + "/c"}));
    significant.push_back(signal("git", "files_touched", id.c_str(), i, 2.0));
  }
  json cases = json::array();
  json dependencies = json::array();
  json findings = json::array();
  // 35 of each is more than the cap of 30 for tests and dependencies, so case29 and dep29 are the
  // last kept.
  for (int i = 0; i < 35; ++i) {
    cases.push_back({{"name", testing_support::numbered("case", i)}, {"status", "failed"}});
    dependencies.push_back({{"name", testing_support::numbered("dep", i)}, {"version", "1"}, {"direct", true}});
    findings.push_back({{"id", testing_support::numbered("CVE-", i)}, {"severity", "high"}, {"package", "p"}});
  }
  write_event({{"event_id", "t"}, {"source_family", "testing"}, {"observed_at", "2024-03-01"},
               {"payload", {{"cases", cases}}}});
  write_event({{"event_id", "d"}, {"source_family", "dependency"}, {"observed_at", "2024-03-02"},
               {"payload", {{"dependencies", dependencies}}}});
  write_event({{"event_id", "s"}, {"source_family", "security"}, {"observed_at", "2024-03-03"},
               {"payload", {{"findings", findings}}}});
  significant.push_back(signal("testing", "total_tests", "t", 1, 2.0));
  significant.push_back(signal("dependency", "dependency_count", "d", 1, 2.0));
  significant.push_back(signal("security", "vulnerability_count", "s", 1, 2.0));

  Veltran engine(dir_);
  const json evidence = engine._collect_evidence(significant, engine._load_events());
  // The timeline holds 25 commit lines, one line each for t, d and s, then 35 finding lines, 63 in
  // all. Cutting at 50 keeps 22 findings, CVE-0 through CVE-21. Commits stay in signal order, so
  // they run from sha0 to sha19 although sha24 is the oldest.
  const struct {
    const char* list;
    std::size_t size;
    const char* key;
    const char* first;
    const char* last;
  } cases_[] = {
      {"commits", 20, "sha", "sha0", "sha19"},
      {"files_affected", 50, "path", "c100/a", "c116/b"},
      {"tests_impacted", 30, "name", "case0", "case29"},
      {"dependencies_changed", 30, "name", "dep0", "dep29"},
      // 25 commit lines (oldest first), then the testing, dependency and
      // security lines; the last 8 vulnerability lines fall off.
      {"timeline", 50, "event", "Files Changed: 24 (2.0 stddev above normal)",
       "Vulnerability CVE-21: high in p"},
  };
  for (const auto& c : cases_) {
    const json& list = evidence[c.list];
    // ASSERT ends the test on a wrong size, before front and back are read from a list that may be
    // empty.
    ASSERT_EQ(list.size(), c.size) << c.list;
    EXPECT_EQ(list.front()[c.key], c.first) << c.list;
    EXPECT_EQ(list.back()[c.key], c.last) << c.list;
  }
}

}  // namespace
}  // namespace veltran
