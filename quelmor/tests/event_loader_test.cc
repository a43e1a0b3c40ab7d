/*
 * Tests Quelmor's event loader: the folder layout and accessors set by the constructor, which
 * entries under events/ are read, the order of loaded events, the family and type filters, and how
 * malformed or non-regular entries end a load. Each test writes JSON files into the fixture's
 * events/ folder, builds a Quelmor on the temporary directory, and compares the event_id values
 * that _load_events returns. The workdir helpers that list and count event files are checked
 * against the same names. Failures are checked by exception type and, for std::system_error, by
 * the offending entry's name in the message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "quelmor/quelmor.h"
#include "workdir/events.h"
#include "tavren_test/temp_dir.h"

namespace quelmor {
namespace {

namespace fs = std::filesystem;

class EventLoaderTest : public tavren_test::TempDirTest {
 protected:
  // Every test starts with an empty events/ folder; the constructor test uses a deeper path of its
  // own, so it sees no events/ at all.
  void SetUp() override { fs::create_directories(dir_ / "events"); }

  void write(const std::string& name, const std::string& text) {
    // Binary mode writes the bytes exactly as given, which the byte-order-mark case needs; the
    // temporary stream is closed at the end of the statement, before any engine reads the file.
    std::ofstream(dir_ / "events" / name, std::ios::binary) << text;
  }

  std::vector<std::string> ids(const std::vector<core::json>& events) {
    std::vector<std::string> out;
    // An event without event_id shows up as "?" instead of throwing, so a wrong event still yields
    // a readable mismatch.
    for (const core::json& e : events) out.push_back(e.value("event_id", "?"));
    return out;
  }
};

TEST_F(EventLoaderTest, ConstructorCreatesOutputFolderWithParents) {
  fs::path deep = dir_ / "a" / "b";
  // Neither a nor b exists yet, so this checks that the constructor creates phase2/ together with
  // all its missing parents, but not events/.
  Quelmor engine(deep, 7, 3);
  EXPECT_TRUE(fs::is_directory(deep / "phase2"));
  EXPECT_EQ(engine.events_path(), deep / "events");
  EXPECT_EQ(engine.output_path(), deep / "phase2");
  EXPECT_EQ(engine.window_size(), 7);
  EXPECT_EQ(engine.min_baseline(), 3);
  EXPECT_TRUE(engine._load_events().empty());  // no events/ folder: no error
}

TEST_F(EventLoaderTest, NameOrderThenTextualObservedAtOrder) {
  write("a.json", R"({"event_id": "a", "observed_at": "2024-05-01T10:00:00Z"})");
  write("b.json", R"({"event_id": "b", "observed_at": "2024-05-01T10:00:00.5Z"})");
  write("c.json", R"({"event_id": "c", "observed_at": "2024-05-01T10:00:00Z"})");
  write("d.json", R"({"event_id": "d"})");
  // Without the two numeric arguments, the engine's default window and baseline apply.
  Quelmor engine(dir_);
  // "." sorts before "Z", so the later .5Z comes first; equal keys keep name
  // order; a missing key counts as "".
  EXPECT_EQ(ids(engine._load_events()), (std::vector<std::string>{"d", "b", "a", "c"}));
}

// Only names ending in lower-case ".json" that sit directly in events/ are taken; a leading dot
// does not hide a file, and ".a.json" sorts before "b.json", so "dot" comes first.
TEST_F(EventLoaderTest, WhichNamesAreEventFiles) {
  write("a.JSON", R"({"event_id": "upper"})");
  write(".a.json", R"({"event_id": "dot"})");
  write("x.json.bak", R"({"event_id": "bak"})");
  write("b.json", R"({"event_id": "b"})");
  fs::create_directories(dir_ / "events" / "sub");
  std::ofstream(dir_ / "events" / "sub" / "c.json") << R"({"event_id": "nested"})";
  Quelmor engine(dir_);
  EXPECT_EQ(ids(engine._load_events()), (std::vector<std::string>{"dot", "b"}));
  // The count the driver reports takes the same names.
  EXPECT_EQ(workdir::count_event_entries(dir_ / "events"), 2u);
  // A file in place of the folder is no folder: nothing to list.
  EXPECT_TRUE(workdir::list_event_files(dir_ / "events" / "b.json").empty());
  // A path that is a regular file counts as zero entries instead of raising.
  EXPECT_EQ(workdir::count_event_entries(dir_ / "events" / "b.json"), 0u);
}

TEST_F(EventLoaderTest, Filters) {
  write("1.json", R"({"event_id": "g", "source_family": "version_control", "source_type": "git"})");
  write("2.json", R"({"event_id": "c", "source_family": "ci", "source_type": "github_actions"})");
  write("3.json", R"({"event_id": "n", "source_type": "git"})");
  write("4.json", R"({"event_id": "k", "source_family": 5, "source_type": "gitlab"})");
  Quelmor engine(dir_);
  struct Case {
    std::optional<std::string> family, type;
    std::vector<std::string> expected;
  };
  // An empty string filters like no filter. Family and type are compared only as text, so the
  // numeric family 5 never matches "5". An event without source_family matches only when no family
  // is asked for, and when both filters are given, both must match.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"g", "c", "n", "k"}},
      {"", "", {"g", "c", "n", "k"}},
      {"ci", std::nullopt, {"c"}},
      {std::nullopt, "git", {"g", "n"}},
      {"version_control", "git", {"g"}},
      {"ci", "git", {}},
      {"5", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(engine._load_events(c.family, c.type)), c.expected)
        << c.family.value_or("<none>") << " / " << c.type.value_or("<none>");
  }
}

TEST_F(EventLoaderTest, OneBadFileFailsTheLoadEvenWhenFilteredOut) {
  struct Case {
    const char* content;
    bool type_error;  // else a parse error
  };
  // A well-formed document that is not an object (a list, a string) is a TypeError; truncated
  // text, or a leading byte-order mark, is a ParseError.
  const Case cases[] = {
      {"[1, 2]", true},
      {"\"text\"", true},
      {"{\"event_id\": ", false},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark is invalid
  };
  for (const Case& c : cases) {
    // The folder is rebuilt for each case, so only a.json and that case's z.json are present.
    fs::remove_all(dir_ / "events");
    fs::create_directories(dir_ / "events");
    write("a.json", R"({"event_id": "a", "source_family": "ci"})");
    write("z.json", c.content);
    Quelmor engine(dir_);
    if (c.type_error) {
      // a.json alone would pass the "ci" filter, so the throw can only come from z.json, which is
      // read and checked before filtering.
      EXPECT_THROW(engine._load_events(std::string("ci")), core::TypeError) << c.content;
    } else {
      EXPECT_THROW(engine._load_events(std::string("ci")), core::ParseError) << c.content;
    }
  }
}

TEST_F(EventLoaderTest, NonRegularEntriesEndTheLoadNamingThem) {
  write("a.json", R"({"event_id": "a"})");
  Quelmor engine(dir_);
  // Only std::system_error is caught here; any other exception escapes the lambda and fails the
  // test.
  auto expect_named_error = [&](const std::string& name) {
    try {
      engine._load_events();
      ADD_FAILURE() << name << " was read";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  };
  // Each bad entry is removed before the next one is made, so every load meets exactly one
  // non-regular entry.
  fs::create_directory(dir_ / "events" / "dir.json");
  expect_named_error("dir.json");
  fs::remove(dir_ / "events" / "dir.json");

  // A FIFO would block a plain read forever.
  ASSERT_EQ(::mkfifo((dir_ / "events" / "pipe.json").c_str(), 0600), 0);
  expect_named_error("pipe.json");
  fs::remove(dir_ / "events" / "pipe.json");

  fs::create_symlink(dir_ / "missing", dir_ / "events" / "dangling.json");
  expect_named_error("dangling.json");
  fs::remove(dir_ / "events" / "dangling.json");

  // A link to a regular file is followed.
  std::ofstream(dir_ / "target") << R"({"event_id": "linked"})";
  fs::create_symlink(dir_ / "target", dir_ / "events" / "b.json");
  // The link's own name, b.json, decides its place after a.json, while its content comes from the
  // target.
  EXPECT_EQ(ids(engine._load_events()), (std::vector<std::string>{"a", "linked"}));
}

TEST_F(EventLoaderTest, ObservedAtMustBeText) {
  write("a.json", R"({"event_id": "a", "observed_at": "2024-01-01"})");
  write("b.json", R"({"event_id": "b", "source_family": "ci", "observed_at": 20240101})");
  Quelmor engine(dir_);
  // With no filter, b.json's numeric observed_at is met and refused.
  EXPECT_THROW(engine._load_events(), core::TypeError);
  // An event of another family is filtered out before it is checked: that
  // family's load refuses it.
  EXPECT_EQ(engine._load_events(std::nullopt, std::string("none")).size(), 0u);
  EXPECT_THROW(engine._load_events(std::string("ci")), core::TypeError);
  // One that no family takes is refused by every load, as phases 4 and 5
  // would refuse it.
  write("b.json", R"({"event_id": "b", "source_family": "CI", "observed_at": 20240101})");
  EXPECT_THROW(engine._load_events(std::nullopt, std::string("none")), core::TypeError);
  // A null observed_at is refused like a number, while an event without the key yields the empty
  // key that sorts first.
  EXPECT_THROW(workdir::observed_at_key(core::json{{"observed_at", nullptr}}), core::TypeError);
  EXPECT_EQ(workdir::observed_at_key(core::json::object()), "");
}

TEST_F(EventLoaderTest, NumberKindsSurviveLoading) {
  // NaN is not standard JSON, yet the loader takes it; 14 and 14.0 must keep their different
  // number kinds after loading.
  write("a.json", R"({"event_id": "a", "payload": {"i": 14, "f": 14.0, "n": NaN}})");
  Quelmor engine(dir_);
  auto events = engine._load_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]["payload"]["i"].is_number_integer());
  EXPECT_TRUE(events[0]["payload"]["f"].is_number_float());
  EXPECT_TRUE(events[0]["payload"]["n"].is_number_float());
}

}  // namespace
}  // namespace quelmor
