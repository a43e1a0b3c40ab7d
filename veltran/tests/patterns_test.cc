// Knowledge and pattern matching, their deduplication and ranking, and the
// content hash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/hash.h"
#include "veltran/veltran.h"
#include "workdir.h"

namespace veltran {
namespace {

using core::json;

// Fixture that gives each matching test a work folder for the engine.
class MatchingTest : public testing_support::WorkDirTest {};

// The sign of measure gives the direction (increased or decreased), and unit defaults to
// modified_zscore.
json signal(const char* family, const char* metric, json measure, const char* unit = "modified_zscore") {
  return {{"engine_id", family},
          {"metric", metric},
          {"observed", 1},
          {"deviation", {{"measure", measure}, {"unit", unit}, {"degenerate", false}}},
          {"event_ref", "e1"}};
}

// Components (git, files_touched, increased), (ci, run_duration, decreased),
// (git, dispersion, increased), and one signal that stays within 1.0.
const json kSignals = {signal("git", "files_touched", 3.0), signal("ci", "run_duration", -2.0),
                       signal("git", "dispersion", 1.5), signal("git", "files_touched", 3.0),
                       signal("testing", "total_tests", 1.0)};

// A knowledge row in the shape the knowledge matcher reads; only sources and metrics vary.
json artifact(json sources, json metrics) {
  return {{"knowledge_id", "k1"},
          {"pattern_type", "cooccurrence"},
          {"support_count", 12},
          {"sources", sources},
          {"metrics", metrics},
          {"description_semantic", nullptr},
          {"description_statistical", "ci and git move together"},
          {"scope", "local"}};
}

// A pattern row in the shape the candidate-pattern matcher reads.
json pattern(json sources, json metrics) {
  return {{"pattern_id", "p1"},
          {"fingerprint", "f1"},
          {"correlation_strength", 0.7},
          {"sources", sources},
          {"metrics", metrics},
          {"description_semantic", "Large commits slow the build"},
          {"description_statistical", "statistical"},
          {"repo_count", 2}};
}

// Each case runs one row through both matchers. A row matches when some signal's family is in
// sources and some signal's metric is in metrics, even if they come from different signals.
TEST_F(MatchingTest, FamiliesAndMetricsOverlapIndependently) {
  const struct {
    const char* name;
    json sources;
    json metrics;
    bool matches;
  } cases[] = {
      {"both overlap", {"ci", "git"}, {"files_touched"}, true},
      // No single component pairs ci with dispersion; it matches all the same.
      {"family of one, metric of another", {"ci"}, {"dispersion"}, true},
      {"families only", {"ci", "git"}, {"suite_duration"}, false},
      {"metrics only", {"coverage"}, {"files_touched"}, false},
      {"a signal within 1.0 gives no component", {"testing"}, {"total_tests"}, false},
      {"no lists", nullptr, nullptr, false},
  };
  Veltran engine(dir_);
  for (const auto& c : cases) {
    json row = artifact(c.sources, c.metrics);
    json prow = pattern(c.sources, c.metrics);
    // In the no-lists case the keys are erased entirely, not set to null.
    if (c.sources.is_null()) {
      for (json* r : {&row, &prow}) {
        r->erase("sources");
        r->erase("metrics");
      }
    }
    // Both matchers must agree on every case.
    EXPECT_EQ(engine._match_patterns(kSignals, json::array({row})).size(), c.matches ? 1u : 0u) << c.name;
    EXPECT_EQ(engine._match_candidate_patterns(kSignals, json::array({prow})).size(), c.matches ? 1u : 0u) << c.name;
  }
}

// A knowledge match copies sources and metrics whole, including testing and the repeated git. A
// pattern match gives only the families and metrics that overlap the signals, sorted.
TEST_F(MatchingTest, KnowledgeMatchKeepsTheWholeListsPatternMatchTheOverlap) {
  Veltran engine(dir_);
  const json sources = {"testing", "git", "ci", "git"};
  const json metrics = {"run_duration", "dispersion"};
  // confidence is always "approved", and description comes from description_statistical because
  // the semantic one is null.
  EXPECT_EQ(core::to_store(engine._match_patterns(kSignals, json::array({artifact(sources, metrics)}))),
            R"([{"knowledge_id": "k1", "pattern_type": "cooccurrence", "confidence": "approved", )"
            R"("support_count": 12, "sources": ["testing", "git", "ci", "git"], )"
            R"("metrics": ["run_duration", "dispersion"], "description": "ci and git move together"}])");
  // correlation comes from correlation_strength, and description from description_semantic.
  EXPECT_EQ(core::to_store(engine._match_candidate_patterns(kSignals, json::array({pattern(sources, metrics)}))),
            R"([{"pattern_id": "p1", "correlation": 0.7, "families": ["ci", "git"], )"
            R"("metrics": ["dispersion", "run_duration"], "description": "Large commits slow the build", )"
            R"("repo_count": 2}])");
}

// A null correlation_strength gives a null correlation. An empty description_semantic falls
// through to description_statistical, which is null here, so description is null.
TEST_F(MatchingTest, AbsentKeysTakeDefaultsNullsStayNull) {
  Veltran engine(dir_);
  json null_strength = pattern({"git"}, {"files_touched"});
  null_strength["correlation_strength"] = nullptr;
  null_strength["description_semantic"] = "";
  null_strength["description_statistical"] = nullptr;
  const json bare = {{"sources", {"git"}}, {"metrics", {"files_touched"}}};
  json by_fingerprint = bare;
  by_fingerprint["fingerprint"] = "f9";
  // bare has no other keys, and by_fingerprint differs only by a fingerprint.
  const json found = engine._match_candidate_patterns(kSignals, json::array({null_strength, bare, by_fingerprint}));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0]["correlation"], nullptr);
  EXPECT_EQ(found[0]["description"], nullptr);
  // Absent keys take defaults: an empty id and description, and zero for correlation and
  // repo_count.
  EXPECT_EQ(core::to_store(found[1]),
            R"({"pattern_id": "", "correlation": 0, "families": ["git"], "metrics": ["files_touched"], )"
            R"("description": "", "repo_count": 0})");
  // Without a pattern_id, the fingerprint is used as the id.
  EXPECT_EQ(found[2]["pattern_id"], "f9");
  EXPECT_EQ(core::to_store(engine._match_patterns(kSignals, json::array({bare}))),
            R"([{"knowledge_id": "", "pattern_type": "", "confidence": "approved", "support_count": 0, )"
            R"("sources": ["git"], "metrics": ["files_touched"], "description": ""}])");
}

// No signals, no rows, or only a degenerate signal give no match. Matches otherwise follow row
// order, and repeated rows are kept.
TEST_F(MatchingTest, NothingToMatchAndRowOrder) {
  Veltran engine(dir_);
  const json row = artifact({"git"}, {"files_touched"});
  EXPECT_TRUE(engine._match_patterns(json::array(), json::array({row})).empty());
  EXPECT_TRUE(engine._match_patterns(kSignals, json::array()).empty());
  // The unit "degenerate" alone rules the signal out, even with measure 5.0 and the degenerate
  // flag false.
  const json degenerate = json::array({signal("git", "files_touched", 5.0, "degenerate")});
  EXPECT_TRUE(engine._match_patterns(degenerate, json::array({row})).empty());

  json second = row;
  second["knowledge_id"] = "k2";
  const json found = engine._match_patterns(kSignals, json::array({second, row, second}));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0]["knowledge_id"], "k2");
  EXPECT_EQ(found[1]["knowledge_id"], "k1");
  EXPECT_EQ(found[2]["knowledge_id"], "k2");

  // A null where a list is expected raises a TypeError for either argument.
  EXPECT_THROW(engine._match_patterns(kSignals, nullptr), core::TypeError);
  EXPECT_THROW(engine._match_candidate_patterns(nullptr, json::array({row})), core::TypeError);
}

// ---- Deduplication and ranking.

json pmatch(const char* id, json families, json metrics, json correlation) {
  return {{"pattern_id", id}, {"correlation", correlation}, {"families", families}, {"metrics", metrics},
          {"description", id}, {"repo_count", 0}};
}

// A knowledge match with no correlation key, to compare with pattern matches.
json kmatch(const char* id, json sources, json metrics) {
  return {{"knowledge_id", id}, {"pattern_type", "cooccurrence"}, {"confidence", "approved"},
          {"support_count", 10}, {"sources", sources}, {"metrics", metrics}, {"description", id}};
}

// Reads each record's description, which the builders above set to the id.
std::vector<std::string> ids(const json& records) {
  std::vector<std::string> out;
  for (const json& r : records) out.push_back(r["description"].get<std::string>());
  return out;
}

// Records are grouped by their sorted families plus their metrics, with change_locality counted as
// dispersion. The one with the largest absolute correlation takes the first record's place, and
// the result is then ranked. In case one, b (0.81) replaces a, and x (0.9) ranks ahead of it.
TEST(DedupTest, OneRecordPerGroupTheStrongestInPlaceOfTheFirst) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    json patterns;
    V kept;
  } cases[] = {
      {"the stronger replaces, in the first's place",
       {pmatch("a", {"git"}, {"files_touched"}, 0.62), pmatch("x", {"ci"}, {"run_duration"}, 0.9),
        pmatch("b", {"git"}, {"files_touched"}, -0.81)},
       V{"x", "b"}},
      {"equal strength keeps the first",
       {pmatch("a", {"git"}, {"files_touched"}, 0.5), pmatch("b", {"git"}, {"files_touched"}, -0.5)}, V{"a"}},
      {"locality counts as dispersion",
       {pmatch("a", {"git"}, {"change_locality", "files_touched"}, 0.4),
        pmatch("b", {"git"}, {"files_touched", "dispersion"}, 0.6)},
       V{"b"}},
      {"but duplicates stay in the key",
       {pmatch("a", {"git"}, {"dispersion"}, 0.4), pmatch("b", {"git"}, {"change_locality", "dispersion"}, 0.6)},
       V{"b", "a"}},
      {"families in any order",
       {pmatch("a", {"git", "ci"}, {"m"}, 0.4), pmatch("b", {"ci", "git"}, {"m"}, 0.3)}, V{"a"}},
      {"a pattern with a correlation replaces knowledge of the same key",
       {kmatch("k", {"ci", "git"}, {"m"}), pmatch("p", {"git", "ci"}, {"m"}, -0.2)}, V{"p"}},
      {"a zero or null correlation does not",
       {kmatch("k", {"ci", "git"}, {"m"}), pmatch("p", {"git", "ci"}, {"m"}, 0), pmatch("q", {"ci", "git"}, {"m"},
                                                                                          nullptr)},
       V{"k"}},
      {"empty families fall back to sources",
       {kmatch("k", {"git"}, {"m"}), {{"families", json::array()}, {"sources", {"git"}}, {"metrics", {"m"}},
                                      {"correlation_strength", 0.3}, {"description", "s"}}},
       V{"s"}},
      {"empty input", json::array(), V{}},
  };
  // _dedup_and_limit_patterns is called with its default limit for every case.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(_dedup_and_limit_patterns(c.patterns)), c.kept) << c.name;
  }
}

// Only the exact lowercase names rank above 1. Unknown names, null, and differently cased names
// rank 1, and "positive" ranks 0.
TEST(DedupTest, SeverityRanks) {
  const struct {
    json severity;
    int rank;
  } cases[] = {{"critical", 4}, {"concern", 3}, {"watch", 2}, {"info", 1},
               {"urgent", 1},   {nullptr, 1},   {"positive", 0}, {"Critical", 1}};
  for (const auto& c : cases) EXPECT_EQ(_sev_rank(c.severity), c.rank) << c.severity.dump();
}

// Knowledge ranks above pattern matches. Within each rank, larger absolute correlation comes
// first: p2 (0.9), then p4 (0.5), then p1 and p3 tied at 0.3 in input order, and p5 with a null
// correlation last.
TEST(DedupTest, RankedBySeverityThenStrengthAndLimited) {
  // Approved knowledge is assessed "watch", pattern matches "info".
  const json patterns = {pmatch("p1", {"a"}, {"m"}, 0.3), pmatch("p2", {"b"}, {"m"}, -0.9),
                         kmatch("k1", {"c"}, {"m"}),      pmatch("p3", {"d"}, {"m"}, 0.3),
                         pmatch("p4", {"e"}, {"m"}, 0.5), kmatch("k2", {"f"}, {"m"}),
                         pmatch("p5", {"g"}, {"m"}, nullptr)};
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(_dedup_and_limit_patterns(patterns, 10)), (V{"k1", "k2", "p2", "p4", "p1", "p3", "p5"}));
  EXPECT_EQ(ids(_dedup_and_limit_patterns(patterns, 3)), (V{"k1", "k2", "p2"}));
  // The default limit keeps 5 records.
  EXPECT_EQ(ids(_dedup_and_limit_patterns(patterns)).size(), 5u);
  // A limit of 0 gives an empty list, and a null input below raises a TypeError.
  EXPECT_TRUE(_dedup_and_limit_patterns(patterns, 0).empty());
  EXPECT_THROW(_dedup_and_limit_patterns(nullptr), core::TypeError);
}

// The hash is the first 16 hex digits of the SHA-256 of a compact JSON form with sorted keys, so
// key order in the input does not change it.
TEST(ContentHashTest, CanonicalFormSixteenDigits) {
  const json a = json::parse(R"({"b": [1, {"y": 2, "x": "t"}], "a": null})");
  const json b = json::parse(R"({"a": null, "b": [1, {"x": "t", "y": 2}]})");
  EXPECT_EQ(_content_hash(a), _content_hash(b));
  EXPECT_EQ(_content_hash(a), core::sha256_hex(R"({"a":null,"b":[1,{"x":"t","y":2}]})").substr(0, 16));
  // An integer and a float of the same value hash differently.
  EXPECT_NE(_content_hash(json{{"a", 1}}), _content_hash(json{{"a", 1.0}}));
  EXPECT_EQ(_content_hash(json{{"k", "\xc3\xa9"}}), core::sha256_hex(R"({"k":"\u00e9"})").substr(0, 16));
  // Every hash, including those of an empty object and an empty array, is 16 lowercase hex digits.
  for (const json& value : {a, json{{"a", 1.0}}, json::object(), json::array()}) {
    const std::string hash = _content_hash(value);
    EXPECT_EQ(hash.size(), 16u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
  }
}

}  // namespace
}  // namespace veltran
