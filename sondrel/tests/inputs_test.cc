/*
 * Tests how the engine reads its inputs from the work directory: the per-source signal files under
 * phase2 and the explanations file under phase3. Each test writes files under dir_ with the
 * WorkDirTest helpers, then calls _load_all_signals or _load_explanations on the one engine the
 * fixture makes. It checks the order of the result, which keys survive, and which error type comes
 * out for bad input, and that the error names the file. The fixture's destructor closes the
 * engine, so no test body closes it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "sondrel/sondrel.h"
#include "sondrel_test_support.h"

namespace sondrel {
namespace {

using namespace testing_support;

// The engine is built before any test body writes a file, and the loaders still see those files,
// so each call reads the directory at the moment it is made.
class InputsTest : public WorkDirTest {
 protected:
  InputsTest() : engine_(dir_) {}
  ~InputsTest() override { engine_.close(); }

  // Keeps the signals' order, so a test can compare the order in which they were loaded against
  // the order the engine's table of sources gives.
  std::vector<std::string> refs(const json& signals) {
    std::vector<std::string> out;
    for (const json& s : signals) out.push_back(s["event_ref"].get<std::string>());
    return out;
  }

  Sondrel engine_;
};

// Seven files are written, but only four sources contribute: ci, testing, config and security, in
// that order, which is not the order they were written in. The empty git array adds nothing. The
// first signal keeps exactly engine_id, metric, deviation and event_ref.
TEST_F(InputsTest, SignalsInTableOrderWithOnlyTheKeysPhase4Reads) {
  EXPECT_TRUE(engine_._load_all_signals().empty());  // no phase2 folder at all

  write_signals("security", json::array({signal("security", "m", 1.0, "s1")}));
  write_signals("git", json::array());
  write_signals("ci", json::array({signal("ci", "m", 1.0, "c1"), signal("ci", "m", 2.0, "c2"),
                                   signal("ci", "m", 3.0, "c3")}));
  write_signals("coverage", json::array({signal("coverage", "m", 1.0, "cov")}));
  write_signals("error_tracking", json::array({signal("error_tracking", "m", 1.0, "err")}));
  write_signals("config", json::array({signal("config", "m", 1.0, "cf1")}));
  write_signals("testing", json::array({signal("testing", "m", 1.0, "t1")}));

  json signals = engine_._load_all_signals();
  EXPECT_EQ(refs(signals), (std::vector<std::string>{"c1", "c2", "c3", "t1", "cf1", "s1"}));
  EXPECT_EQ(core::to_store(signals[0]),
            R"({"engine_id": "ci", "metric": "m", "deviation": {"measure": 1.0, "unit": "modified_zscore", )"
            R"("degenerate": false}, "event_ref": "c1"})");
}

// Whether the loader skips these two files or drops their signals, the result is the same as
// having no signal files at all.
TEST_F(InputsTest, OnlyCoverageAndErrorTrackingGiveNoSignals) {
  write_signals("coverage", json::array({signal("coverage", "m", 1.0, "cov")}));
  write_signals("error_tracking", json::array({signal("error_tracking", "m", 1.0, "err")}));
  EXPECT_TRUE(engine_._load_all_signals().empty());
}

// Each case overwrites git_signals.json. Valid JSON that is not an array of signal maps must raise
// TypeError. Text that does not parse, whether a cut-off array or a byte that is not valid UTF-8,
// must raise ParseError. Either error must name the file.
TEST_F(InputsTest, SignalFileShapes) {
  write_signals("ci", json::array());
  write_signals("testing", json::array({signal("testing", "m", 1.0, "t1")}));
  EXPECT_EQ(refs(engine_._load_all_signals()), std::vector<std::string>{"t1"});

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"3", "type"},
      {"{}", "type"},
      {"null", "type"},
      {"true", "type"},
      {R"({"engine_id": "git"})", "type"},
      {R"("abc")", "type"},
      {R"("")", "type"},
      {R"([{"engine_id": "git",)", "parse"},
      {"[\"\xff\"]", "parse"},
  };
  // With no exception, ADD_FAILURE marks the case failed. If the exception is of the other kind,
  // the EXPECT_STREQ on the expected kind fails.
  for (const auto& c : cases) {
    write("phase2/git_signals.json", c.text);
    try {
      engine_._load_all_signals();
      ADD_FAILURE() << c.text << ": no error";
    } catch (const core::TypeError& e) {
      EXPECT_STREQ(c.error, "type") << c.text;
      EXPECT_NE(std::string(e.what()).find("git_signals.json"), std::string::npos) << e.what();
    } catch (const core::ParseError& e) {
      EXPECT_STREQ(c.error, "parse") << c.text;
      EXPECT_NE(std::string(e.what()).find("git_signals.json"), std::string::npos) << e.what();
    }
  }

  // Replacing the file with a directory of the same name makes the read itself fail. That surfaces
  // as std::system_error, not as a parse or type error.
  fs::remove(dir_ / "phase2" / "git_signals.json");
  fs::create_directories(dir_ / "phase2" / "git_signals.json");
  EXPECT_THROW(engine_._load_all_signals(), std::system_error);
}

// Three files are broken in different ways, yet the first error names ci, although security holds
// a parse error. So the files are checked in table order and the first bad one raises. Once ci is
// valid, schema's TypeError comes next, so schema is also read before security.
TEST_F(InputsTest, FirstBrokenFileInTableOrderFails) {
  write("phase2/security_signals.json", "[");
  write("phase2/ci_signals.json", "7");
  write("phase2/schema_signals.json", "{\"a\": 1}");
  write_signals("git", json::array({signal("git", "m", 1.0, "g1")}));
  try {
    engine_._load_all_signals();
    FAIL() << "no error";
  } catch (const core::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("ci_signals.json"), std::string::npos) << e.what();
  }
  write_signals("ci", json::array());
  try {
    engine_._load_all_signals();
    FAIL() << "no error";
  } catch (const core::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("schema_signals.json"), std::string::npos) << e.what();
  }
}

// Entries are keyed by signal_ref, and a later entry replaces an earlier one, so e1 ends as
// "third". Entries with an empty, null or missing ref are dropped, which leaves two. The kept
// entry has no explanation_id, and no details because the winning entry had none.
TEST_F(InputsTest, ExplanationsByReferenceLastOneWins) {
  EXPECT_TRUE(engine_._load_explanations().empty());  // no file
  write("phase3/explanations.json", "[]");
  EXPECT_TRUE(engine_._load_explanations().empty());

  write("phase3/explanations.json", R"([
    {"engine_id": "git", "signal_ref": "e1", "summary": "first", "details": {"metric": "a"}},
    {"engine_id": "git", "signal_ref": "e1", "summary": "second"},
    {"engine_id": "ci", "signal_ref": "e2", "summary": "other"},
    {"engine_id": "git", "signal_ref": "e1", "summary": "third", "explanation_id": "x"},
    {"signal_ref": "", "summary": "empty ref"},
    {"signal_ref": null, "summary": "null ref"},
    {"summary": "no ref"}
  ])");
  ExplanationsByRef by_ref = engine_._load_explanations();
  ASSERT_EQ(by_ref.size(), 2u);
  // Only the keys that every phase checks are built.
  EXPECT_EQ(core::to_store(by_ref.at("e1")), R"({"engine_id": "git", "signal_ref": "e1", "summary": "third"})");
  EXPECT_EQ(by_ref.at("e2")["summary"], "other");
}

// Each text must raise TypeError: a bare map, a number or null at the top, a non-map element, or a
// wrong type for summary, signal_ref, engine_id or a details metric. A file cut off mid-value is a
// ParseError instead.
TEST_F(InputsTest, MalformedExplanationsFail) {
  const char* cases[] = {
      R"({"signal_ref": "e1"})",
      R"({})",
      R"(7)",
      R"(null)",
      R"([{"signal_ref": "e1", "summary": "s"}, 3])",
      R"(["text"])",
      // What phase 5 refuses of an explanation, so that phase 4 counts no
      // run on a file that phase 5 then refuses.
      R"([{"signal_ref": "e1", "summary": 5}])",
      R"([{"signal_ref": 7, "summary": "s"}])",
      R"([{"engine_id": ["git"], "summary": "s"}])",
      R"([{"summary": "s", "details": {"metric": 1}}])",
  };
  for (const char* text : cases) {
    write("phase3/explanations.json", text);
    EXPECT_THROW(engine_._load_explanations(), core::TypeError) << text;
  }
  write("phase3/explanations.json", R"([{"signal_ref": "e1", "summary": )");
  EXPECT_THROW(engine_._load_explanations(), core::ParseError);
}

// A file of several megabytes is parsed in pieces on several threads: the
// result and the first error, in file order, are those of one whole read.
TEST_F(InputsTest, LargeExplanationsFileReadInPieces) {
  // Each entry carries about 400 bytes of padding, so 20000 entries come to roughly 9 MB, which is
  // far enough into several megabytes to make the loader split the read.
  const std::string padding(400, 'x');
  // Indexes listed in bad become "[1]" instead of a map. signal_ref cycles through e0 to e999, so
  // each ref appears 20 times spread across the whole file.
  auto text = [&](std::size_t count, std::initializer_list<std::size_t> bad) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ",\n";
      if (std::find(bad.begin(), bad.end(), i) != bad.end()) {
        out += "[1]";
        continue;
      }
      out += R"({"signal_ref": "e)" + std::to_string(i % 1000) + R"(", "summary": "s)" + std::to_string(i) +
             R"(", "details": {"note": ")" + padding + R"("}})";
    }
    return out + "]";
  };
  write("phase3/explanations.json", text(20000, {}));
  ExplanationsByRef by_ref = engine_._load_explanations();
  // There are 1000 distinct refs. The last entry for e7 is index 7 + 19×1000 = 19007, so "last one
  // wins" holds across pieces. details becomes {} with the note dropped, because only checked keys
  // are kept.
  ASSERT_EQ(by_ref.size(), 1000u);
  EXPECT_EQ(core::to_store(by_ref.at("e7")), R"({"signal_ref": "e7", "summary": "s19007", "details": {}})");

  // Bad entries sit at indexes 18000 and 9000, given out of order. The error names element 9001,
  // so element numbers count from one, and the earlier element in file order wins even if another
  // thread reached the later one first.
  write("phase3/explanations.json", text(20000, {18000, 9000}));
  try {
    engine_._load_explanations();
    FAIL() << "no error";
  } catch (const core::TypeError& e) {
    EXPECT_EQ(e.what(), (dir_ / "phase3" / "explanations.json").string() + " element 9001 must be a map, not array");
  }
}

}  // namespace
}  // namespace sondrel
