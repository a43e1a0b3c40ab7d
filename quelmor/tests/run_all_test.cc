#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

#include "core/errors.h"
#include "core/file_group.h"
#include "core/json.h"
#include "quelmor/family_metrics.h"
#include "quelmor/quelmor.h"
#include "workdir/families.h"
#include "tavren_test/temp_dir.h"

namespace quelmor {
namespace {

namespace fs = std::filesystem;
using core::json;
using Results = std::vector<std::pair<std::string, std::vector<Signal>>>;

// What run_all_parallel tells of its failing families, one line each as the
// driver prints them.
struct Failures {
  std::string lines;
  Quelmor::FailureFn tell() {
    return [this](const std::string& family, const std::string& message) {
      lines += "  [Phase 2] " + family + " failed: " + message + "\n";
    };
  }
};

// The signal file text the way it was always made: each record as a JSON tree,
// printed by the shared writer. The runs write theirs straight from the values.
std::string tree_text(std::span<const Signal> signals) { return core::to_indented(signals_json(signals)); }

const char* const kOrder[] = {"git",    "ci",         "testing", "coverage", "dependency",
                              "schema", "deployment", "config",  "security", "error_tracking"};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A mixed history of all ten families with the awkward parts the runs must
// keep apart: ties and gaps in observed_at, missing event ids, integer and
// floating-point values, missing keys, and an event that is both a git event
// (by source_type) and a ci event (by source_family).
std::vector<std::pair<std::string, std::string>> mixed_events(unsigned seed, int count) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto number = [&]() -> json {
    if (pick(3) == 0) return pick(1000) / 8.0;
    return pick(50);
  };
  const char* dirs[] = {"src", "docs", "tests", "lib", "README", "./src", "/etc"};
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < count; ++i) {
    json e = json::object();
    int family = pick(10);
    // A judged git event must have an id; the other families default to "".
    if (family == 0 || i % 37 == 0 || pick(10) != 0) e["event_id"] = "ev-" + std::to_string(i);
    e["source_family"] = family == 0 ? std::string("version_control") : std::string(kOrder[family]);
    e["source_type"] = family == 0 || i % 37 == 0 ? "git" : "adapter";
    if (pick(25) != 0) {
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "2024-03-%02dT%02d:00:00Z", 1 + pick(20), pick(3));
      e["observed_at"] = stamp;
    }
    json p = json::object();
    switch (family) {
      case 0:
      default: {
        json paths = json::array();
        for (int k = pick(6); k > 0; --k) paths.push_back(std::string(dirs[pick(7)]) + "/f" + std::to_string(pick(8)));
        if (pick(8) != 0) p["files"] = paths;
        break;
      }
      case 1:
        p["timing"] = {{"duration_seconds", number()}};
        p[pick(2) ? "conclusion" : "status"] = pick(3) ? "success" : "failure";
        break;
      case 2:
        p["summary"] = {{"total", pick(40)}, {"failed", pick(5)}, {"skipped", number()}};
        if (pick(2)) p["execution"] = {{"duration_seconds", number()}};
        break;
      case 3:
        p["line_rate"] = pick(100) / 100.0;
        if (pick(3)) p["branch_rate"] = number();
        break;
      case 4:
        p["snapshot"] = {{"total_count", number()}, {"max_depth", pick(6)}};
        p["ecosystem"] = pick(2) ? "npm" : "pip";
        break;
      case 5:
        p["structure"] = {{"endpoint_count", pick(30)}, {"type_count", number()}, {"field_count", pick(90)}};
        p["diff"] = {{"endpoints_added", pick(3)}, {"fields_removed", number()}};
        break;
      case 6:
        p["is_prerelease"] = pick(4) == 0;
        p["asset_count"] = number();
        if (pick(4)) p["timing"] = {{"since_previous_seconds", pick(100000)}};
        break;
      case 7:
        p["structure"] = {{"resource_count", number()}, {"resource_types", pick(9)}};
        p["diff"] = {{"resources_added", pick(4)}, {"resources_modified", number()}};
        break;
      case 8: {
        p["summary"] = {{"total", pick(12)}, {"critical", pick(3)}};
        json findings = json::array();
        for (int k = pick(5); k > 0; --k) findings.push_back({{"fixed_version", pick(2) ? "1.0" : ""}});
        p["findings"] = findings;
        break;
      }
      case 9:
        p["stats"] = {{"event_count", number()}, {"user_count", pick(20)}};
        p["is_unhandled"] = pick(2) == 0;
        break;
    }
    if (i % 37 == 0) p["files"] = {"src/a", "src/b", "docs/c"};
    e["payload"] = p;
    char name[32];
    std::snprintf(name, sizeof name, "e%04d.json", pick(100000));
    files.emplace_back(name, core::to_indented(e));
  }
  return files;
}

class RunAllTest : public tavren_test::TempDirTest {
 protected:
  // A fresh work directory holding `events`.
  fs::path workdir(const std::string& name, const std::vector<std::pair<std::string, std::string>>& events) {
    fs::path dir = dir_ / name;
    fs::create_directories(dir / "events");
    for (const auto& [file, text] : events) write_text(dir / "events" / file, text);
    return dir;
  }

  // What each family's own run gives on a copy of `events`: the file text, or
  // "error: " and the message, or "none" when it writes nothing. The nine are
  // computed by the loader, the emitter and the metric functions one family at
  // a time; git by its own run. The emitter over loaded events cannot name the
  // event's file, so an error is taken from the family's own run, after
  // checking that both say the same after the file. Messages name files in
  // `in` (the reference folder when empty).
  std::map<std::string, std::string> reference(const std::vector<std::pair<std::string, std::string>>& events,
                                               int window = 50, int min_baseline = 5, const fs::path& in = {}) {
    fs::path dir = workdir("reference", events);
    Quelmor q(dir, window, min_baseline);
    std::map<std::string, std::string> out;
    try {
      out["git"] = tree_text(q.run_git());
    } catch (const std::exception& e) {
      out["git"] = std::string("error: ") + e.what();
    }
    using Run = std::vector<Signal> (Quelmor::*)();
    const Run runs[] = {&Quelmor::run_ci,         &Quelmor::run_testing, &Quelmor::run_coverage,
                        &Quelmor::run_dependency, &Quelmor::run_schema,  &Quelmor::run_deployment,
                        &Quelmor::run_config,     &Quelmor::run_security, &Quelmor::run_error_tracking};
    for (std::size_t row = 0; row < kNonGitFamilyCount; ++row) {
      const FamilyMetrics& spec = kFamilyMetrics[row];
      std::string& slot = out[std::string(spec.family->name)];
      try {
        std::vector<json> loaded = q._load_events(std::string(spec.family->name));
        slot = loaded.empty() ? "none"
                              : tree_text(q._emit_signals(loaded, spec.family->name, spec.family->source_type,
                                                          spec.metric_fn, {}));
      } catch (const std::exception& e) {
        slot = std::string("error: ") + e.what();
        try {
          (q.*runs[row])();
          ADD_FAILURE() << spec.family->name << ": its own run passed";
        } catch (const std::exception& own) {
          EXPECT_EQ(after_file(own.what()), after_file(e.what())) << own.what();
          slot = std::string("error: ") + own.what();
        }
      }
    }
    if (!in.empty()) {
      for (auto& [family, text] : out) {
        if (text.rfind("error: ", 0) == 0) text = moved(text, dir, in);
      }
    }
    fs::remove_all(dir);
    return out;
  }

  // `message` with the folder `from` it names replaced by `to`.
  static std::string moved(std::string message, const fs::path& from, const fs::path& to) {
    if (auto at = message.find(from.string()); at != std::string::npos) {
      message.replace(at, from.string().size(), to.string());
    }
    return message;
  }

  // What a message says after the event file (and id) it names, if any.
  static std::string after_file(const std::string& message) {
    std::size_t at = message.find("/events/");
    if (at == std::string::npos || (at = message.find(".json", at)) == std::string::npos) return message;
    at += 5;
    if (message.compare(at, 8, " (event ") == 0) at = message.find(')', at) + 1;
    return message.compare(at, 2, ": ") == 0 ? message.substr(at + 2) : message;
  }

  static std::string file_or_none(const fs::path& dir, const std::string& family) {
    fs::path path = dir / "phase2" / (family + "_signals.json");
    return fs::exists(path) ? read_text(path) : "none";
  }

  // Fills phase2/ with a file of an earlier run for every family.
  static void earlier_files(const fs::path& dir) {
    fs::create_directories(dir / "phase2");
    for (const char* family : kOrder) write_text(dir / "phase2" / (std::string(family) + "_signals.json"), family);
  }

  // phase2/ holds what earlier_files wrote, and nothing else (no temporary
  // file of a run that failed).
  static void expect_earlier_files(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "phase2")) names.insert(entry.path().filename().string());
    std::set<std::string> want;
    for (const char* family : kOrder) {
      want.insert(std::string(family) + "_signals.json");
      EXPECT_EQ(file_or_none(dir, family), family);
    }
    EXPECT_EQ(names, want);
  }
};

TEST_F(RunAllTest, SequentialAndParallelWriteWhatEachFamilyRunWrites) {
  auto events = mixed_events(7, 400);
  auto expected = reference(events, 12, 3);
  for (const auto& [family, text] : expected) ASSERT_EQ(text.rfind("error", 0), std::string::npos) << family;

  fs::path seq = workdir("seq", events);
  Results sequential = Quelmor(seq, 12, 3).run_all();
  ASSERT_EQ(sequential.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto& [family, signals] = sequential[i];
    EXPECT_EQ(family, kOrder[i]);
    EXPECT_EQ(file_or_none(seq, family), expected[family]) << family;
    if (expected[family] != "none") {
      EXPECT_EQ(tree_text(signals), expected[family]) << family;
    }
  }

  for (int workers : {1, 3, 4}) {
    fs::path par = workdir("par" + std::to_string(workers), events);
    Failures failures;
    Results parallel = Quelmor(par, 12, 3).run_all_parallel(workers, failures.tell());
    EXPECT_EQ(failures.lines, "");
    ASSERT_EQ(parallel.size(), 10u);
    std::map<std::string, std::string> texts;
    for (const auto& [family, signals] : parallel) texts[family] = tree_text(signals);
    for (const char* family : kOrder) {
      EXPECT_EQ(file_or_none(par, family), file_or_none(seq, family)) << family << " with " << workers;
      ASSERT_EQ(texts.count(family), 1u);
      if (expected[family] != "none") {
        EXPECT_EQ(texts[family], expected[family]);
      }
    }
    // One worker takes the families one at a time, in family order.
    if (workers == 1) {
      for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(parallel[i].first, kOrder[i]);
    }
  }
}

TEST_F(RunAllTest, CiEventWithoutPayloadFailsCiOnly) {
  auto events = mixed_events(11, 200);
  events.emplace_back("zz_broken.json",
                      R"({"event_id": "broken", "source_family": "ci", "observed_at": "2024-03-05T01:00:00Z"})");
  fs::path par = dir_ / "par";
  auto expected = reference(events, 50, 5, par);
  ASSERT_EQ(expected["ci"], "error: " + (par / "events" / "zz_broken.json").string() +
                                " (event 'broken'): missing key 'payload'");

  // The other families still give their signals, but the phase has failed:
  // none of their files changes.
  earlier_files(workdir("par", events));
  Failures failures;
  Results parallel = Quelmor(par).run_all_parallel(4, failures.tell());
  EXPECT_EQ(failures.lines, "  [Phase 2] ci failed: " + expected["ci"].substr(7) + "\n");
  for (const auto& [family, signals] : parallel) {
    if (family == "ci") {
      EXPECT_TRUE(signals.empty());
    } else if (expected[family] != "none") {
      EXPECT_EQ(tree_text(signals), expected[family]) << family;
    }
  }
  expect_earlier_files(par);

  fs::path seq = workdir("seq", events);
  earlier_files(seq);
  EXPECT_THROW(Quelmor(seq).run_all(), core::KeyError);
  expect_earlier_files(seq);
}

TEST_F(RunAllTest, OrderKeyOfTheWrongKindFailsTheFamiliesThatCarryIt) {
  auto events = mixed_events(5, 150);
  events.emplace_back("t.json", R"({"event_id": "t", "source_family": "testing", "observed_at": null, "payload": {}})");
  fs::path par = dir_ / "par";
  auto expected = reference(events, 50, 5, par);
  ASSERT_EQ(expected["testing"], "error: " + (par / "events" / "t.json").string() +
                                     " (event 't'): observed_at must be a text, not null");

  workdir("par", events);
  Failures failures;
  Quelmor(par).run_all_parallel(2, failures.tell());
  EXPECT_EQ(failures.lines, "  [Phase 2] testing failed: " + expected["testing"].substr(7) + "\n");
  EXPECT_TRUE(fs::is_empty(par / "phase2"));

  fs::path seq = workdir("seq", events);
  EXPECT_THROW(Quelmor(seq).run_all(), core::TypeError);
  EXPECT_TRUE(fs::is_empty(seq / "phase2"));
}

TEST_F(RunAllTest, MalformedFileFailsEveryFamily) {
  auto events = mixed_events(3, 120);
  events.emplace_back("e0500.json", R"({"event_id": "x", "payload": )");
  auto expected = reference(events);

  fs::path par = workdir("par", events);
  Failures failures;
  Results parallel = Quelmor(par).run_all_parallel(4, failures.tell());
  const std::string& out = failures.lines;
  ASSERT_EQ(parallel.size(), 10u);
  for (const auto& [family, signals] : parallel) {
    EXPECT_TRUE(signals.empty());
    // The message names the file, which lies in another folder here.
    std::string message = expected[family].substr(7);
    std::string folder = (dir_ / "reference").string();
    ASSERT_EQ(message.find(folder), 0u) << message;
    message.replace(0, folder.size(), par.string());
    EXPECT_THAT(out, testing::HasSubstr("  [Phase 2] " + family + " failed: " + message + "\n"));
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10);
  EXPECT_TRUE(fs::is_empty(par / "phase2"));

  fs::path seq = workdir("seq", events);
  EXPECT_THROW(Quelmor(seq).run_all(), core::ParseError);
  EXPECT_TRUE(fs::is_empty(seq / "phase2"));
}

// The shared read builds only the keys the runs look at; what it skips must
// still fail, and the shapes it keeps must fail the same families with the
// same messages as each family's own run.
TEST_F(RunAllTest, PartsTheRunsDoNotReadAreStillChecked) {
  struct Case {
    const char* name;
    const char* file;
  };
  const Case cases[] = {
      {"syntax error in an unread key",
       R"({"event_id": "a", "source_family": "ci", "payload": {}, "attestation": {"sig": [1, 2,]}})"},
      {"syntax error in an unread payload key",
       R"({"event_id": "a", "source_family": "ci", "payload": {"tool": {"v": tru}}})"},
      {"bad UTF-8 in an unread payload text", "{\"source_family\": \"coverage\", \"payload\": {\"tool\": \"\xff\"}}"},
      {"integer out of range in an unread key", R"({"source_family": "ci", "payload": {}, "n": 99999999999999999999})"},
      {"file value is a list", R"([{"source_family": "ci", "payload": {}}])"},
      {"payload is a list", R"({"event_id": "a", "source_family": "ci", "payload": [{"timing": {}}]})"},
      {"payload is a text", R"({"event_id": "a", "source_type": "git", "payload": "files"})"},
      {"null sub-map", R"({"event_id": "a", "source_family": "testing", "payload": {"summary": null}})"},
      {"findings of the wrong kind", R"({"event_id": "a", "source_family": "security", "payload": {"findings": {}}})"},
      {"files of the wrong kind", R"({"event_id": "a", "source_type": "git", "payload": {"files": {"a": 1}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = mixed_events(13, 80);
    events.emplace_back("e0040.json", c.file);
    auto expected = reference(events);
    int failing = 0;
    for (const auto& [family, text] : expected) failing += text.rfind("error: ", 0) == 0 ? 1 : 0;
    ASSERT_GT(failing, 0);

    fs::path par = workdir("par", events);
    earlier_files(par);
    Failures failures;
    Results parallel = Quelmor(par).run_all_parallel(3, failures.tell());
    const std::string& out = failures.lines;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), failing);
    for (const auto& [family, signals] : parallel) {
      std::string want = expected[family];
      if (want.rfind("error: ", 0) == 0) {
        std::string message = want.substr(7);
        std::string folder = (dir_ / "reference").string();
        if (auto at = message.find(folder); at != std::string::npos) message.replace(at, folder.size(), par.string());
        EXPECT_THAT(out, testing::HasSubstr("  [Phase 2] " + family + " failed: " + message + "\n"));
        EXPECT_TRUE(signals.empty());
      } else if (want != "none") {
        EXPECT_EQ(tree_text(signals), want) << family;
      }
    }
    expect_earlier_files(par);
    fs::remove_all(par);
  }
}

// A big family is emitted in pieces on several threads; whichever piece meets
// an error, the family must fail with the first error in its own event order.
TEST_F(RunAllTest, FirstErrorInEventOrderWinsAcrossPieces) {
  // Time runs against file-name order, so that the two orders differ.
  auto ci_event = [](int i, const std::string& payload) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-05-%02dT%02d:%02d:00Z", 1 + i / 240, (i / 10) % 24, i % 10);
    std::string body = R"({"event_id": "ci-)" + std::to_string(i) + R"(", "source_family": "ci", "observed_at": ")" +
                       stamp + "\"";
    if (!payload.empty()) body += R"(, "payload": )" + payload;
    return std::make_pair("e" + std::to_string(100000 - i) + ".json", body + "}");
  };
  struct Case {
    const char* name;
    std::map<int, std::string> broken;  // event index -> its payload ("" for none)
  };
  const Case cases[] = {
      // A text in the baseline fails the next judged event, possibly in the next piece.
      {"text in the baseline", {{151, R"({"timing": {"duration_seconds": "slow"}})"}}},
      {"text first, missing payload later", {{151, R"({"timing": {"duration_seconds": "slow"}})"}, {260, ""}}},
      {"missing payload first, text later", {{40, ""}, {151, R"({"timing": {"duration_seconds": "slow"}})"}}},
      {"null sub-map and a text observed", {{97, R"({"timing": null})"}, {20, R"({"timing": {"duration_seconds": [1]}})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> events;
    for (int i = 0; i < 300; ++i) {
      auto it = c.broken.find(i);
      std::string payload = R"({"timing": {"duration_seconds": )" + std::to_string(10 + i % 7) + "}}";
      events.push_back(ci_event(i, it == c.broken.end() ? payload : it->second));
    }
    auto expected = reference(events, 12, 3);
    ASSERT_EQ(expected["ci"].rfind("error: ", 0), 0u) << expected["ci"];
    const fs::path ref = dir_ / "reference";

    for (int workers : {2, 4}) {
      fs::path par = workdir("par" + std::to_string(workers), events);
      Failures failures;
      Quelmor(par, 12, 3).run_all_parallel(workers, failures.tell());
      EXPECT_EQ(failures.lines, "  [Phase 2] ci failed: " + moved(expected["ci"].substr(7), ref, par) + "\n");
      EXPECT_EQ(file_or_none(par, "ci"), "none");
    }
    fs::path seq = workdir("seq", events);
    try {
      Quelmor(seq, 12, 3).run_all();
      ADD_FAILURE() << "run_all passed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string("error: ") + e.what(), moved(expected["ci"], ref, seq));
    }
    fs::remove_all(dir_);
  }
}

// The signal files are written as they are made: in chunks on one thread, in
// pieces on several, where a piece may give no signal at all (the first
// events, below the baseline, or events whose values are all null) and a
// family may give none. The bytes must be those of the whole text, and a
// family that fails after some of its pieces were written must leave its old
// file and nothing else behind.
TEST_F(RunAllTest, FilesWrittenInPiecesKeepTheWholeText) {
  auto coverage_event = [](int i, const std::string& line_rate) {
    char name[32];
    std::snprintf(name, sizeof name, "c%04d.json", i);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-06-%02dT%02d:%02d:00Z", 1 + i / 60, (i / 6) % 10, i % 60);
    const std::string rates = i >= 200 && i < 330 ? R"("line_rate": null, "branch_rate": null)"
                                                  : R"("line_rate": )" + line_rate + R"(, "branch_rate": 0.5)";
    return std::make_pair(std::string(name), R"({"event_id": "cov-)" + std::to_string(i) +
                                                 R"(", "source_family": "coverage", "observed_at": ")" + stamp +
                                                 R"(", "payload": {)" + rates + "}}");
  };
  std::vector<std::pair<std::string, std::string>> events;
  for (int i = 0; i < 600; ++i) events.push_back(coverage_event(i, std::to_string(0.25 + (i % 13) / 20.0)));
  for (int i = 0; i < 10; ++i) {
    events.emplace_back("ci" + std::to_string(i) + ".json",
                        R"({"event_id": "ci", "source_family": "ci", "payload": {"timing": {"duration_seconds": 5}}})");
  }
  auto expected = reference(events, 60, 50);
  ASSERT_EQ(expected["ci"], "[]");
  // Larger than the chunks a whole family is written in.
  ASSERT_GT(expected["coverage"].size(), 300u * 1024) << expected["coverage"].size();

  fs::path seq = workdir("seq", events);
  Quelmor(seq, 60, 50).run_all();
  for (const char* family : {"coverage", "ci", "git"}) EXPECT_EQ(file_or_none(seq, family), expected[family]) << family;
  for (int workers : {2, 4}) {
    fs::path par = workdir("par" + std::to_string(workers), events);
    Failures failures;
    Quelmor(par, 60, 50).run_all_parallel(workers, failures.tell());
    EXPECT_EQ(failures.lines, "");
    for (const char* family : {"coverage", "ci", "git"}) {
      EXPECT_EQ(file_or_none(par, family), expected[family]) << family << " with " << workers;
    }
  }

  // A text late in the run fails the family after its first pieces are out.
  events[560] = coverage_event(560, "\"high\"");
  fs::path bad = workdir("bad", events);
  earlier_files(bad);
  Failures failures;
  Quelmor(bad, 60, 50).run_all_parallel(4, failures.tell());
  EXPECT_THAT(failures.lines,
              testing::HasSubstr("c0560.json (event 'cov-560'): observed value of line_rate must be a number, not string"));
  expect_earlier_files(bad);
}

// The files of a run take their names only once every family has made its
// own: a family whose file cannot be written (here a folder in its place,
// the last family's) fails the phase after the others have made theirs, and
// none of theirs replaces the earlier file, nor stays beside it. Lifted, the
// same run writes them all.
TEST_F(RunAllTest, AFileThatCannotBeWrittenChangesNoFile) {
  const auto events = mixed_events(7, 400);
  const auto expected = reference(events);
  for (const char* family : kOrder) ASSERT_EQ(expected.at(family).rfind("[\n", 0), 0u) << family;
  for (int workers : {0, 1, 4}) {
    SCOPED_TRACE(workers);
    const fs::path dir = workdir("w" + std::to_string(workers), events);
    earlier_files(dir);
    const fs::path blocked = dir / "phase2" / "error_tracking_signals.json";
    fs::remove(blocked);
    fs::create_directory(blocked);
    const std::string why = "cannot replace " + blocked.string() + ": Is a directory";
    Failures failures;
    if (workers == 0) {
      try {
        Quelmor(dir).run_all();
        ADD_FAILURE() << "run_all passed";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), why);
      }
    } else {
      const Results results = Quelmor(dir).run_all_parallel(workers, failures.tell());
      EXPECT_EQ(failures.lines, "  [Phase 2] error_tracking failed: " + why + "\n");
      EXPECT_EQ(results.size(), 10u);
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "phase2")) names.insert(entry.path().filename().string());
    EXPECT_EQ(names.size(), 10u);
    EXPECT_TRUE(fs::is_directory(blocked));
    for (const char* family : kOrder) {
      if (std::string(family) != "error_tracking") {
        EXPECT_EQ(file_or_none(dir, family), family);
      }
    }

    fs::remove(blocked);
    Quelmor q(dir);
    workers == 0 ? q.run_all() : q.run_all_parallel(workers, failures.tell());
    for (const char* family : kOrder) EXPECT_EQ(file_or_none(dir, family), expected.at(family)) << family;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "phase2"), fs::directory_iterator()), 10);
  }
}

// A name refused as the files take theirs (a sticky folder where one file
// belongs to another user), whichever it is, leaves every earlier file as it
// was: the files renamed before it are put back. The parallel mode hands the
// same writers to the same renames, so it is run with the refusal of a name
// half-way; the sequential one with each in turn. Once nothing is refused,
// the same run writes them all.
TEST_F(RunAllTest, ARefusedNameChangesNoFile) {
  const auto events = mixed_events(7, 50);
  const auto expected = reference(events);
  for (const char* family : kOrder) ASSERT_EQ(expected.at(family).rfind("[", 0), 0u) << family;
  struct Undo {
    ~Undo() { core::detail::commit_seam() = {}; }
  } undo;
  for (int workers : {0, 4}) {
    SCOPED_TRACE(workers);
    const fs::path dir = workdir("w" + std::to_string(workers), events);
    int failures = 0;
    for (int refused = workers == 0 ? 0 : 5;; refused += workers == 0 ? 1 : 100) {
      SCOPED_TRACE("step " + std::to_string(refused) + " refused");
      earlier_files(dir);
      int steps = 0;
      core::detail::commit_seam().before_step = [&](const fs::path&) { return steps++ == refused ? EACCES : 0; };
      Failures told;
      try {
        Quelmor q(dir);
        workers == 0 ? q.run_all() : q.run_all_parallel(workers, told.tell());
      } catch (const std::system_error& e) {
        ++failures;
        EXPECT_EQ(std::string(e.what()).rfind("cannot replace " + (dir / "phase2").string() + "/", 0), 0u)
            << e.what();
        expect_earlier_files(dir);
      }
      EXPECT_EQ(told.lines, "");
      if (steps <= refused) break;
    }
    EXPECT_EQ(failures, workers == 0 ? 10 : 1);
    for (const char* family : kOrder) EXPECT_EQ(file_or_none(dir, family), expected.at(family)) << family;
  }
}

// A family without events leaves the file of an earlier run in place, which
// the later phases read as current: a run of all families says which files
// it left, once, in family order, whatever the mode. Events of "ci" renamed
// "CI" leave ci's file; deployment's events gone leave its file, until that
// file is gone too. A run that fails has changed no file and says nothing of
// them, and neither does a run of one family.
TEST_F(RunAllTest, RunsOfAllFamiliesTellTheFilesLeftFromAnEarlierRun) {
  std::vector<std::pair<std::string, std::string>> events;
  for (auto& [name, text] : mixed_events(4, 120)) {
    json e = json::parse(text);
    if (e["source_family"] == "deployment") continue;
    if (e["source_family"] == "ci" && e["source_type"] != "git") e["source_family"] = "CI";
    events.emplace_back(name, core::to_indented(e));
  }
  const fs::path dir = workdir("kept\nx", events);
  const std::string phase2 = (dir_ / "kept\\nx" / "phase2").string();
  const std::string both = "tavren: phase 2 left 2 signal files of an earlier run in place, as their families have "
                           "no events now; phases 3 to 5 read them as current (remove a file to drop its "
                           "signals): " +
                           phase2 + "/ci_signals.json, " + phase2 + "/deployment_signals.json\n";
  const std::string one = "tavren: phase 2 left 1 signal file of an earlier run in place, as its family has no "
                          "events now; phases 3 to 5 read it as current (remove it to drop its signals): " +
                          phase2 + "/ci_signals.json\n";
  auto told = [](const std::string& err) {
    std::string lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("tavren: phase 2 left ", 0) == 0) lines += line + "\n";
    }
    return lines;
  };
  for (int workers : {0, 1, 4}) {
    SCOPED_TRACE(workers);
    earlier_files(dir);
    Quelmor q(dir);
    Failures failures;
    testing::internal::CaptureStderr();
    workers == 0 ? q.run_all() : q.run_all_parallel(workers, failures.tell());
    EXPECT_EQ(told(testing::internal::GetCapturedStderr()), both);
    EXPECT_EQ(file_or_none(dir, "ci"), "ci");
    EXPECT_EQ(file_or_none(dir, "deployment"), "deployment");
    EXPECT_NE(file_or_none(dir, "testing"), "testing");

    fs::remove(dir / "phase2" / "deployment_signals.json");
    testing::internal::CaptureStderr();
    workers == 0 ? q.run_all() : q.run_all_parallel(workers, failures.tell());
    EXPECT_EQ(told(testing::internal::GetCapturedStderr()), one);
    EXPECT_EQ(failures.lines, "");
  }
  testing::internal::CaptureStderr();
  Quelmor(dir).run_coverage();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  write_text(dir / "events" / "zz.json", R"({"event_id": "t", "source_family": "testing", "payload": null})");
  for (int workers : {0, 4}) {
    Quelmor q(dir);
    Failures failures;
    testing::internal::CaptureStderr();
    if (workers == 0) {
      EXPECT_THROW(q.run_all(), core::TypeError);
    } else {
      q.run_all_parallel(workers, failures.tell());
    }
    EXPECT_EQ(told(testing::internal::GetCapturedStderr()), "");
  }
}

TEST_F(RunAllTest, EmptyWorkDirectoryWritesOnlyTheGitFile) {
  fs::path dir = workdir("empty", {});
  for (bool parallel : {false, true}) {
    fs::remove_all(dir / "phase2");
    Quelmor q(dir);
    Failures failures;
    Results results = parallel ? q.run_all_parallel(4, failures.tell()) : q.run_all();
    EXPECT_EQ(failures.lines, "");
    ASSERT_EQ(results.size(), 10u);
    for (const auto& [family, signals] : results) EXPECT_TRUE(signals.empty()) << family;
    EXPECT_EQ(read_text(dir / "phase2" / "git_signals.json"), "[]");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "phase2"), fs::directory_iterator()), 1);
  }
}

// The metric table that later phases read names exactly what phase 2 emits:
// every signal's metric is one of its family's, and each family's metrics come
// in the table's order within one event.
TEST_F(RunAllTest, SignalsCarryTheMetricsOfTheTableInItsOrder) {
  const Results results = Quelmor(workdir("all", mixed_events(7, 400)), 12, 3).run_all();
  std::set<std::string> seen;
  for (const auto& [family, signals] : results) {
    std::vector<std::string> table;
    for (const workdir::SignalMetric& m : workdir::SIGNAL_METRICS) {
      if (m.family == family) table.emplace_back(m.name);
    }
    std::size_t last = 0;
    for (std::size_t i = 0; i < signals.size(); ++i) {
      const auto at = std::find(table.begin(), table.end(), signals[i].metric);
      ASSERT_NE(at, table.end()) << family << "/" << signals[i].metric;
      const std::size_t place = static_cast<std::size_t>(at - table.begin());
      // Every event of the history has its own id, or none.
      const bool same_event = i > 0 && signals[i].event_ref == signals[i - 1].event_ref &&
                              signals[i].event_ref.value() != json("");
      if (same_event) {
        EXPECT_GT(place, last) << family;
      }
      last = place;
      seen.insert(family + "/" + std::string(signals[i].metric));
    }
  }
  EXPECT_EQ(seen.size(), workdir::kMetricCount);
}

// An event whose source_family is none of the ten ("CI" for "ci") counts for
// no family and fails nothing, so a run of all families says how many files it
// passed over for which value, and which values it knows: once, sequential or
// parallel, whatever the number of workers. Events that some family takes
// (git's by source_type) and events of a known family are not counted; a run
// of one family and a read that failed say nothing.
// Events that no family takes are told once per run of all families, by
// why: a source_family that none has, or the source_family of commits with a
// source_type that does not pick them.
TEST_F(RunAllTest, RunsOfAllFamiliesTellEventsNoFamilyTakesOnce) {
  auto events = mixed_events(4, 60);
  auto event = [](const std::string& id, const std::string& family_key) {
    return R"({"event_id": ")" + id + R"(", )" + family_key +
           R"("source_type": "adapter", "observed_at": "2024-03-02", "payload": {"timing": {"duration_seconds": 3}}})";
  };
  for (int i = 0; i < 6; ++i) events.emplace_back("u" + std::to_string(i) + ".json", event("u", R"("source_family": "CI", )"));
  events.emplace_back("v1.json", event("v1", R"("source_family": "cii", )"));
  events.emplace_back("v2.json", event("v2", R"("source_family": "cii", )"));
  events.emplace_back("w.json", event("w", ""));
  events.emplace_back("x.json", event("x", R"("source_family": 5, )"));
  // Known family, no family's event: commits from an adapter that is not
  // git, written in capitals, or without a source_type.
  events.emplace_back("y.json", event("y", R"("source_family": "version_control", )"));
  events.emplace_back("y1.json", R"({"event_id": "y1", "source_family": "version_control", "source_type": "Git", )"
                                 R"("observed_at": "2024-03-02", "payload": {"files": ["a"]}})");
  events.emplace_back("y2.json", R"({"event_id": "y2", "source_family": "version_control", "source_type": "Git", )"
                                 R"("observed_at": "2024-03-03", "payload": {"files": ["a"]}})");
  events.emplace_back("y3.json", R"({"event_id": "y3", "source_family": "version_control", "payload": {}})");
  // Taken by git for its source_type.
  events.emplace_back("z.json", R"({"event_id": "z", "source_family": "CI", "source_type": "git", "payload": {}})");
  const std::string told =
      "tavren: phase 2 passed over 10 event files whose source_family it does not know: \"CI\" (6), "
      "\"cii\" (2), 5 (1), no source_family (1); it knows \"version_control\" (with source_type \"git\"), "
      "\"ci\", \"testing\", \"coverage\", \"dependency\", \"schema\", \"deployment\", \"config\", "
      "\"security\", \"error_tracking\"\n"
      "tavren: phase 2 passed over 4 event files of source_family \"version_control\" whose source_type is not "
      "\"git\": \"Git\" (2), \"adapter\" (1), no source_type (1)\n";

  const fs::path dir = workdir("unknown", events);
  for (int workers : {0, 1, 4}) {
    SCOPED_TRACE(workers);
    Quelmor q(dir);
    testing::internal::CaptureStderr();
    Failures failures;
    const Results results = workers == 0 ? q.run_all() : q.run_all_parallel(workers, failures.tell());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), told);
    EXPECT_EQ(results.size(), 10u);
  }
  testing::internal::CaptureStderr();
  Quelmor(dir).run_ci();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Every family known: nothing to tell.
  const fs::path known = workdir("known", mixed_events(4, 60));
  testing::internal::CaptureStderr();
  Failures failures;
  Quelmor(known).run_all_parallel(2, failures.tell());
  Quelmor(known).run_all();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A file that fails to load fails every family, and stops the read.
  events.emplace_back("u0000.json", "[]");
  const fs::path broken = workdir("broken", events);
  testing::internal::CaptureStderr();
  Quelmor(broken).run_all_parallel(2, [](const std::string&, const std::string&) {});
  EXPECT_THROW(Quelmor(broken).run_all(), core::TypeError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// An event that no family takes is passed over, but not past the rules that
// every phase applies to every event: phases 4 and 5 would refuse it after
// phase 2 had run, so phase 2 refuses it, in every family's run, as a file it
// cannot read. An event that a family takes fails that family's run alone.
TEST_F(RunAllTest, EventsTheRulesRefuseFailTheFamiliesThatTakeThemOrEveryFamily) {
  struct Case {
    const char* name;
    std::string text;
    const char* failing;  // the family whose run fails, or "*" for every family
    std::string message;  // after the file's path
  };
  const Case cases[] = {
      {"a stray event whose event_id is a number",
       R"({"event_id": 5, "source_family": "CI", "source_type": "github_actions", "payload": {}})", "*",
       " (event 5): event_id must be a text, not number"},
      {"a commit that git does not pick, with a trigger that is null",
       R"({"event_id": "g", "source_family": "version_control", "source_type": "Git", )"
       R"("payload": {"trigger": null}})",
       "*", " (event 'g'): payload.trigger is null, not a map"},
      {"a stray event whose observed_at is null", R"({"event_id": "s", "observed_at": null})", "*",
       " (event 's'): observed_at must be a text, not null"},
      {"a CI run whose commit is a number",
       R"({"event_id": "c", "source_family": "ci", "source_type": "github_actions", "observed_at": "2024-03-02", )"
       R"("payload": {"trigger": {"commit_sha": 5}}})",
       "ci", " (event 'c'): payload.trigger.commit_sha must be a text, not number"},
      {"a commit whose time is a number",
       R"({"event_id": "g", "source_family": "version_control", "source_type": "git", )"
       R"("observed_at": "2024-03-02", "payload": {"files": ["a"], "committed_at": 1700000000}})",
       "git", " (event 'g'): payload.committed_at must be a text, not number"},
      {"a test run whose attestation is null",
       R"({"event_id": "t", "source_family": "testing", "observed_at": "2024-03-02", "payload": {}, )"
       R"("attestation": null})",
       "testing", " (event 't'): attestation is null, not a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = mixed_events(4, 60);
    events.emplace_back("bad.json", c.text);
    const fs::path dir = workdir("rules", events);
    const std::string message = (dir / "events" / "bad.json").string() + c.message;

    Failures failures;
    Results parallel = Quelmor(dir).run_all_parallel(3, failures.tell());
    std::size_t failed = 0;
    for (const auto& [family, signals] : parallel) {
      const bool fails = std::string(c.failing) == "*" || family == c.failing;
      failed += fails;
      if (fails) {
        EXPECT_THAT(failures.lines, testing::HasSubstr("  [Phase 2] " + family + " failed: " + message + "\n"));
      }
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(failures.lines.begin(), failures.lines.end(), '\n')), failed)
        << failures.lines;
    try {
      Quelmor(dir).run_all();
      ADD_FAILURE() << "run_all passed";
    } catch (const core::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// The driver's moment to hand back the memory of the reading comes once per
// run, when every file has been read and before any family has written.
TEST_F(RunAllTest, AfterReadingComesOnceBeforeAnyFamilyWrites) {
  const fs::path dir = workdir("after", mixed_events(4, 60));
  for (int workers : {0, 3}) {
    SCOPED_TRACE(workers);
    fs::remove_all(dir / "phase2");
    Quelmor q(dir);
    int calls = 0;
    auto after_reading = [&] {
      ++calls;
      EXPECT_TRUE(fs::is_empty(dir / "phase2"));
    };
    Failures failures;
    const Results results =
        workers == 0 ? q.run_all(after_reading) : q.run_all_parallel(workers, failures.tell(), after_reading);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(results.size(), 10u);
    EXPECT_FALSE(fs::is_empty(dir / "phase2"));
  }
}

// Too few workers, or no one to tell the failures to (which would pass a
// failed family off as one without signals), are refused before anything is
// read.
TEST_F(RunAllTest, TooFewWorkersOrNoOneToTellRefusedBeforeAnyFamilyRuns) {
  fs::path dir = workdir("w", mixed_events(2, 30));
  Quelmor q(dir);
  Failures failures;
  EXPECT_THROW(q.run_all_parallel(0, failures.tell()), core::Error);
  EXPECT_THROW(q.run_all_parallel(-3, failures.tell()), core::Error);
  EXPECT_THROW(q.run_all_parallel(2, nullptr), core::Error);
  EXPECT_TRUE(fs::is_empty(dir / "phase2"));
}

}  // namespace
}  // namespace quelmor
