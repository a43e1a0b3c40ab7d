// The readers of the files of records (signal files, explanations.json): what
// a file that holds its list gives, and that every other value is refused
// (a map or a text, even an empty one).
#include "workdir/record_lists.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/file_writer.h"
#include "workdir/explanations.h"
#include "workdir/signal_files.h"
#include "workdir/signal_values.h"
#include "tavren_test/temp_dir.h"

namespace workdir {
namespace {

namespace fs = std::filesystem;
using core::json;

using RecordListsTest = tavren_test::TempDirTest;

// What a reader gives when nothing is at its path.
constexpr int kNoFile = -2;

// Each reader with its kind of records; each returns how many records it
// read, or kNoFile.
struct Reader {
  const char* name;
  const char* records;
  std::function<int(const fs::path&)> read;
  // A missing file is no list to read (explanations.json), rather than an
  // error: the phases hand the signal readers only the files that exist.
  bool missing_is_none;
};

const core::JsonFilter kKeys{{{"summary", nullptr}}};

const Reader kReaders[] = {
    {"signal file", "signals",
     [](const fs::path& file) {
       std::vector<int> pieces;
       read_signal_file(file, nullptr, 4, pieces, [](int& n, std::size_t, json&&) { ++n; });
       int n = 0;
       for (int k : pieces) n += k;
       return n;
     },
     false},
    {"signal values", "signals",
     [](const fs::path& file) {
       int n = 0;
       for (const auto& block : read_signal_values<int>(file, 4, [](SignalValues&&, std::size_t) { return 1; })) {
         n += static_cast<int>(block.size());
       }
       return n;
     },
     false},
    {"explanations", "explanations",
     [](const fs::path& file) {
       std::vector<int> pieces;
       if (!read_explanations(file, kKeys, 4, pieces, [](int& n, std::size_t, json&&) { ++n; })) {
         EXPECT_TRUE(pieces.empty());
         return kNoFile;
       }
       int n = 0;
       for (int k : pieces) n += k;
       return n;
     },
     true},
};

// A file whose value is no list is refused by every phase alike, empty as it
// may be: a phase that took it for no records would count a run on a file
// that another phase refuses.
TEST_F(RecordListsTest, AnythingButAListIsRefused) {
  constexpr int kRefused = -1;
  const struct {
    const char* text;
    int records;  // records read, or kRefused
    const char* kind;
  } cases[] = {
      {"[]", 0, ""},
      {R"([{"summary": "a"}, {"summary": "b"}])", 2, ""},
      {"{}", kRefused, "object"},
      {R"("")", kRefused, "string"},
      {R"({"summary": "a"})", kRefused, "object"},
      {R"("text")", kRefused, "string"},
      {"0", kRefused, "number"},
      {"false", kRefused, "boolean"},
      {"null", kRefused, "null"},
  };
  const fs::path file = dir_ / "records.json";
  for (const Reader& reader : kReaders) {
    for (const auto& c : cases) {
      core::write_file_atomic(file, c.text);
      SCOPED_TRACE(std::string(reader.name) + " on " + c.text);
      try {
        EXPECT_EQ(reader.read(file), c.records);
      } catch (const core::TypeError& e) {
        EXPECT_EQ(c.records, kRefused);
        EXPECT_EQ(e.what(), file.string() + " must hold a list of " + reader.records + ", not " + c.kind);
      }
    }
  }
}

// Nothing at the path: no explanations, and nothing read; a signal file
// that is gone by the time it is read is an error that names it.
TEST_F(RecordListsTest, AMissingFile) {
  const fs::path file = dir_ / "missing.json";
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    if (reader.missing_is_none) {
      EXPECT_EQ(reader.read(file), kNoFile);
      continue;
    }
    try {
      reader.read(file);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
  }
}

TEST_F(RecordListsTest, SignalFilesAreTakenInTheOrderOfTheRows) {
  EXPECT_TRUE(existing_signal_files(dir_ / "phase2", signal_files<kFamilyCount>()).empty());
  fs::create_directories(dir_ / "phase2");
  for (const char* name : {"security_signals.json", "git_signals.json", "coverage_signals.json", "other.json"}) {
    core::write_file_atomic(dir_ / "phase2" / name, "[]");
  }
  const std::vector<fs::path> all = existing_signal_files(dir_ / "phase2", signal_files<kFamilyCount>());
  EXPECT_EQ(all, (std::vector<fs::path>{dir_ / "phase2" / "git_signals.json", dir_ / "phase2" / "coverage_signals.json",
                                        dir_ / "phase2" / "security_signals.json"}));
  const std::vector<fs::path> phase4 =
      existing_signal_files(dir_ / "phase2", signal_files<8>({"coverage", "error_tracking"}));
  EXPECT_EQ(phase4, (std::vector<fs::path>{dir_ / "phase2" / "git_signals.json",
                                           dir_ / "phase2" / "security_signals.json"}));
}

TEST_F(RecordListsTest, ElementsAreNamedFromOne) {
  EXPECT_EQ(element_name(dir_ / "a.json", 0), (dir_ / "a.json").string() + " element 1");
  // The reader of values names the first element that is no map, after the
  // whole file has parsed.
  core::write_file_atomic(dir_ / "a.json", R"([{"engine_id": "git"}, 7, "x"])");
  try {
    read_signal_values<int>(dir_ / "a.json", 4, [](SignalValues&&, std::size_t) { return 1; });
    FAIL() << "no error";
  } catch (const core::TypeError& e) {
    EXPECT_EQ(e.what(), (dir_ / "a.json").string() + " element 2 must be a map, not number");
  }
}

// A list joined from several files names each record by its own file and
// its place there, a file without records taking no place.
TEST_F(RecordListsTest, JoinedListsNameEachRecordByItsFile) {
  RecordPlaces places;
  places.add("git.json", 2);
  places.add("empty.json", 0);
  places.add("ci.json", 1);
  places.add("testing.json", 3);
  EXPECT_EQ(places.size(), 6u);
  const std::vector<std::string> names = {"git.json element 1", "git.json element 2",     "ci.json element 1",
                                          "testing.json element 1", "testing.json element 2", "testing.json element 3"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(places.name(i), names[i]) << i;
}

// A list of some elements of each file (phase 5's significant signals) names
// each by its own element, whether it follows the one before or not.
TEST_F(RecordListsTest, ListsOfSomeElementsNameEachByItsElement) {
  RecordPlaces places;
  places.add("git.json", 1, 4);
  places.add("git.json", 2, 5);  // goes on from element 5
  places.add("git.json", 1, 9);
  places.add("ci.json", 1, 9);
  places.add("ci.json", 0, 10);
  places.add("git.json", 1, 0);  // the same name again, after another file
  EXPECT_EQ(places.size(), 6u);
  const std::vector<std::string> names = {"git.json element 5",  "git.json element 6", "git.json element 7",
                                          "git.json element 10", "ci.json element 10", "git.json element 1"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(places.name(i), names[i]) << i;
}

}  // namespace
}  // namespace workdir
