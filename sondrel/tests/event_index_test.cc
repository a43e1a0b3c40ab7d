#include <gtest/gtest.h>
#include <sys/stat.h>

#include <exception>
#include <map>
#include <string>

#include "core/errors.h"
#include "sondrel/sondrel.h"
#include "sondrel_test_support.h"

namespace sondrel {
namespace {

using namespace testing_support;

// An index as an ordered map, for comparisons.
std::map<json, json> sorted(const EventIndex& index) { return {index.begin(), index.end()}; }

class EventIndexTest : public WorkDirTest {};

TEST_F(EventIndexTest, CommitAndTimeOfEachKindOfEvent) {
  const std::string t = "2024-01-15T10:30:00Z";
  json no_payload = git_event("e8", "x", t);
  no_payload.erase("payload");
  json no_id = git_event("", "c9", t);
  no_id.erase("event_id");
  json trigger_only = git_event("e3", "", t);
  trigger_only["payload"] = {{"trigger", {{"commit_sha", "s3"}}}, {"committed_at", t}};
  json upper_git = ci_event("e5", "s5", t);
  upper_git["source_type"] = "GIT";
  json ci_with_hash = ci_event("e4", "", t);
  ci_with_hash["payload"] = {{"commit_hash", "h4"}};
  json empty_trigger = ci_event("e6", "", t);
  empty_trigger["payload"]["trigger"] = json::object();
  json no_sha = ci_event("e7", "", t);
  no_sha["payload"]["trigger"] = {{"branch", "main"}};

  write_event("a.json", git_event("e1", "ABC123 ", t));  // kept as stored
  write_event("b.json", git_event("e2", "", "2024-01-16T00:00:00+05:00"));
  write_event("c.json", trigger_only);
  write_event("d.json", ci_with_hash);  // no timing: observed_at
  write_event("e.json", upper_git);
  write_event("f.json", empty_trigger);
  write_event("g.json", no_sha);
  write_event("h.json", no_payload);
  write_event("i.json", no_id);
  write_event(".k.json", release_event("e11", "2024-02-01T08:00:00Z"));
  // Later files win, but only with a value of their own.
  write_event("dup1.json", git_event("dup", "first", "2024-03-01T00:00:00Z"));
  write_event("dup2.json", git_event("dup", "second", "2024-03-02T00:00:00Z"));
  json timeless = ci_event("dup", "", "");
  timeless.erase("observed_at");
  write_event("dup3.json", timeless);
  // Not read: another ending, a subfolder.
  write_event("upper.JSON", git_event("x1", "x", t));
  write_event("sub/x.json", git_event("x2", "x", t));

  Sondrel engine(dir_);
  const std::map<json, json> commits = {{"e1", "ABC123 "}, {"e5", "s5"}, {"dup", "second"}};
  EXPECT_EQ(sorted(engine._build_commit_index()), commits);
  const std::map<json, json> times = {{"e1", t},
                                      {"e2", "2024-01-16T00:00:00+05:00"},
                                      {"e3", t},
                                      {"e4", "2025-03-01T00:00:00Z"},
                                      {"e5", "2025-03-01T00:00:00Z"},
                                      {"e6", t},
                                      {"e7", t},
                                      {"e8", "2025-03-01T00:00:00Z"},
                                      {"e11", "2024-02-01T08:00:00Z"},
                                      {"dup", "2024-03-02T00:00:00Z"}};
  EXPECT_EQ(sorted(engine._build_temporal_index()), times);
  engine.close();
}

TEST_F(EventIndexTest, BuiltOnceAndHeldForTheEnginesLife) {
  Sondrel engine(dir_);
  // No events folder: empty indexes, held even once the folder appears.
  const EventIndex* commits = &engine._build_commit_index();
  EXPECT_TRUE(commits->empty());
  write_event("a.json", git_event("e1", "c1", "2024-01-15T10:30:00Z"));
  EXPECT_EQ(&engine._build_commit_index(), commits);
  EXPECT_TRUE(engine._build_temporal_index().empty());
  engine.close();

  Sondrel fresh(dir_);
  const EventIndex& built = fresh._build_temporal_index();
  EXPECT_EQ(built.size(), 1u);
  fs::remove_all(dir_ / "events");
  write_event("b.json", git_event("e2", "c2", "2024-01-15T10:30:00Z"));
  // The commit index came from the same read of the folder.
  EXPECT_EQ(sorted(fresh._build_commit_index()), (std::map<json, json>{{"e1", "c1"}}));
  EXPECT_EQ(&fresh._build_temporal_index(), &built);
  EXPECT_EQ(built.size(), 1u);
  fresh.close();
}

// Files are read on several threads; the indexes and their errors still
// follow the name order.
TEST_F(EventIndexTest, ManyFilesInNameOrder) {
  // Appended, not "id" + text: GCC 12 warns (-Wrestrict) on that form.
  auto text = [](const char* prefix, int n) { return std::string(prefix).append(std::to_string(n)); };
  for (int k = 0; k < 600; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "e%04d.json", k);
    write_event(name, git_event(text("id", k % 50), text("c", k), "2024-01-15T10:30:00Z"));
  }
  {
    Sondrel engine(dir_);
    const EventIndex& index = engine._build_commit_index();
    ASSERT_EQ(index.size(), 50u);
    for (int j = 0; j < 50; ++j) EXPECT_EQ(index.at(text("id", j)), text("c", 550 + j));
    engine.close();
  }
  json bad_payload = git_event("late", "c", "2024-01-15T10:30:00Z");
  bad_payload["payload"] = nullptr;
  write_event("e0500.json", bad_payload);
  write("events/e0300.json", "{\"event_id\": \"\xff\"}");
  Sondrel engine(dir_);
  EXPECT_THROW(engine._build_commit_index(), core::EncodingError);
  fs::remove(dir_ / "events" / "e0300.json");
  EXPECT_THROW(engine._build_commit_index(), core::TypeError);
  engine.close();
}

// What fails the builds: every event file that phase 5 refuses, as it
// refuses it: one that is no regular file (a FIFO must not block), cannot be
// read, is no JSON or no UTF-8 or holds no map, and an event that the rules
// every phase applies refuse (phases 2 and 5 refuse it too). Either fails
// both builds, which hold nothing and read the folder again when asked once
// more.
TEST_F(EventIndexTest, FailuresOfTheBuilds) {
  const std::string t = "2024-01-15T10:30:00Z";
  auto with_payload = [&](json event, json payload) {
    event["payload"] = std::move(payload);
    return event;
  };
  json other_null_payload = with_payload(git_event("e", "c", t), nullptr);
  other_null_payload["source_type"] = "trivy";
  json id_less_bad_time = git_event("", "c", t);
  id_less_bad_time.erase("event_id");
  id_less_bad_time["payload"]["committed_at"] = 1700000000;
  json numeric_id = git_event("", "c10", t);
  numeric_id["event_id"] = 10;
  struct Case {
    const char* name;
    std::string content;
    void (*make)(const fs::path&) = nullptr;  // in place of a file of `content`
  };
  const Case cases[] = {
      {"not JSON", "{\"event_id\": \"x3\", "},
      {"empty", ""},
      {"a folder", "", [](const fs::path& p) { fs::create_directories(p); }},
      {"a FIFO", "", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a link that leads nowhere", "", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); }},
      {"a list", "[1, 2]"},
      {"a text", "\"event\""},
      {"not UTF-8", "{\"event_id\": \"e\xc3\x28\"}"},
      {"null payload, git", core::to_indented(with_payload(git_event("e", "c", t), nullptr))},
      {"null payload, other", core::to_indented(other_null_payload)},
      {"text trigger", core::to_indented(with_payload(ci_event("e", "c", t), {{"trigger", "main"}}))},
      {"null trigger", core::to_indented(with_payload(ci_event("e", "c", t), {{"trigger", nullptr}}))},
      {"null timing", core::to_indented(with_payload(ci_event("e", "c", t), {{"timing", nullptr}}))},
      {"numeric time without id", core::to_indented(id_less_bad_time)},
      {"numeric event id", core::to_indented(numeric_id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "events");
    write_event("a.json", git_event("good", "c0", t));
    const fs::path b = dir_ / "events" / "b.json";
    auto make_b = [&] {
      if (c.make != nullptr) {
        c.make(b);
      } else {
        write("events/b.json", c.content);
      }
    };
    make_b();
    for (bool commit_first : {true, false}) {
      Sondrel engine(dir_);
      // The error names the file.
      auto fails = [](auto build) {
        try {
          build();
          ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
          EXPECT_NE(std::string(e.what()).find("b.json"), std::string::npos) << e.what();
        }
      };
      auto commit = [&] { fails([&] { engine._build_commit_index(); }); };
      auto time = [&] { fails([&] { engine._build_temporal_index(); }); };
      if (commit_first) {
        commit();
        time();
      } else {
        time();
        commit();
      }
      // A failed build held nothing: the folder is read again.
      fs::remove(b);
      EXPECT_EQ(engine._build_commit_index().size(), 1u);
      EXPECT_EQ(engine._build_temporal_index().size(), 1u);
      make_b();
      engine.close();
    }
  }
}

TEST_F(EventIndexTest, SignalsGroupedByEvent) {
  const json signals = json::array({signal("git", "a", 1.0, "e1"), {{"metric", "m"}}, signal("ci", "b", 2.0, "e2"),
                                    signal("git", "c", 3.0, "e1"), signal("git", "d", 4.0, "")});
  Sondrel engine(dir_);
  const SignalsByEvent groups = engine._group_signals_by_event(signals);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "e1");
  EXPECT_EQ(groups[0].second, (std::vector<const json*>{&signals[0], &signals[3]}));
  EXPECT_EQ(groups[1].first, "e2");
  EXPECT_EQ(groups[1].second, (std::vector<const json*>{&signals[2]}));
  EXPECT_TRUE(engine._group_signals_by_event(json::array()).empty());
  EXPECT_THROW(engine._group_signals_by_event(json::object()), core::TypeError);
  EXPECT_THROW(engine._group_signals_by_event(json::array({1})), core::TypeError);
  engine.close();
}

}  // namespace
}  // namespace sondrel
