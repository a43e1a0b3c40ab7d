/*
 * Tests the three steps that turn signal records into a fingerprint. classify_direction labels one
 * deviation as increased, decreased or unchanged against a threshold. signals_to_components keeps
 * a (family, metric, direction) component for each signal that deviates. compute_fingerprint sorts
 * a copy of the components, writes them as a canonical JSON text and keeps the first 16 hex
 * characters of its SHA-256. Malformed signals and text that is not UTF-8 are refused with named
 * errors.
 */
#include "workdir/fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/hash.h"

namespace workdir {
namespace {

using core::json;

struct DirectionCase {
  double deviation;
  double threshold;
  const char* unit;
  const char* expected;
};

// Both bounds are strict: a deviation equal to ±threshold stays unchanged, so 1.5 at 1.5 is
// unchanged while 1.51 is increased. Only the exact unit "degenerate" forces unchanged;
// "Degenerate" or any other unit is classified normally. A NaN on either side makes both
// comparisons false, hence unchanged.
TEST(ClassifyDirection, StrictComparisonsAndTheDegenerateUnit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const DirectionCase cases[] = {
      {1.5, 1.5, "modified_zscore", "unchanged"},
      {1.51, 1.5, "modified_zscore", "increased"},
      {-1.5, 1.5, "modified_zscore", "unchanged"},
      {-1.51, 1.5, "modified_zscore", "decreased"},
      {25.0, 1.0, "degenerate", "unchanged"},
      {-25.0, 1.0, "degenerate", "unchanged"},
      {25.0, 1.0, "Degenerate", "increased"},
      {2.0, 1.5, "iqr_normalized", "increased"},
      {2.0, 1.5, "anything", "increased"},
      {0.0, 0.0, "modified_zscore", "unchanged"},
      {0.1, 0.0, "modified_zscore", "increased"},
      {-0.1, 0.0, "modified_zscore", "decreased"},
      {nan, 1.0, "modified_zscore", "unchanged"},
      {5.0, nan, "modified_zscore", "unchanged"},
      {-5.0, nan, "modified_zscore", "unchanged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_direction(c.deviation, c.threshold, c.unit), c.expected)
        << c.deviation << " at " << c.threshold << " unit " << c.unit;
  }
  // The defaults: threshold 1.0, unit "modified_zscore".
  EXPECT_EQ(classify_direction(1.2), "increased");
  // -1.0 sits exactly on the negated default threshold, so the strict comparison leaves it
  // unchanged.
  EXPECT_EQ(classify_direction(-1.0), "unchanged");
}

// Turns a brace list into a vector so that expected components can be written inline in the case
// tables.
std::vector<Component> comps(std::initializer_list<Component> list) { return list; }

TEST(SignalsToComponents, WhichSignalsGiveComponents) {
  struct Case {
    const char* name;
    json signals;
    double threshold;
    std::vector<Component> expected;
  };
  // A component needs a measure strictly past the threshold: 1.2 gives one under 1.0 and none
  // under 1.5. A signal is skipped when its deviation is absent (measure 0), its measure is null,
  // its unit is "degenerate", or its degenerate flag is truthy, with a non-empty text counting as
  // true. engine_id is read only for a signal that deviates, and repeated components are all kept
  // in order.
  const Case cases[] = {
      {"empty list", json::array(), 1.0, {}},
      {"measure 1.2 under 1.0", json::parse(R"([{"engine_id":"git","metric":"files_touched",
          "deviation":{"measure":1.2,"unit":"modified_zscore","degenerate":false}}])"),
       1.0, comps({{"git", "files_touched", "increased"}})},
      {"measure 1.2 under 1.5", json::parse(R"([{"engine_id":"git","metric":"files_touched",
          "deviation":{"measure":1.2,"unit":"modified_zscore","degenerate":false}}])"),
       1.5, {}},
      {"no deviation counts as measure 0", json::parse(R"([{"engine_id":"git","metric":"m"}])"), 0.0, {}},
      {"degenerate true is skipped", json::parse(R"([{"engine_id":"git","metric":"m",
          "deviation":{"measure":9.0,"unit":"modified_zscore","degenerate":true}}])"),
       1.0, {}},
      {"degenerate as a non-empty text is true", json::parse(R"([{"engine_id":"git","metric":"m",
          "deviation":{"measure":9.0,"degenerate":"no"}}])"),
       1.0, {}},
      {"null measure is skipped", json::parse(R"([{"engine_id":"git","metric":"m",
          "deviation":{"measure":null,"unit":"modified_zscore"}}])"),
       1.0, {}},
      {"missing unit takes the default", json::parse(R"([{"engine_id":"ci","metric":"run_failed",
          "deviation":{"measure":3.0}}])"),
       1.5, comps({{"ci", "run_failed", "increased"}})},
      {"integer measure", json::parse(R"([{"engine_id":"ci","metric":"m","deviation":{"measure":-2}}])"), 1.0,
       comps({{"ci", "m", "decreased"}})},
      {"unit degenerate without the flag", json::parse(R"([{"engine_id":"ci","metric":"m",
          "deviation":{"measure":30.0,"unit":"degenerate","degenerate":false}}])"),
       1.0, {}},
      {"non-deviating signal needs no engine_id", json::parse(R"([{"deviation":{"measure":0.5}}])"), 1.0, {}},
      {"first and third deviate; repeats kept", json::parse(R"([
          {"engine_id":"git","metric":"files_touched","deviation":{"measure":4.0}},
          {"engine_id":"git","metric":"dispersion","deviation":{"measure":0.2}},
          {"engine_id":"git","metric":"files_touched","deviation":{"measure":5.0}}])"),
       1.5, comps({{"git", "files_touched", "increased"}, {"git", "files_touched", "increased"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signals_to_components(c.signals, c.threshold), c.expected) << c.name;
  }
}

TEST(SignalsToComponents, MalformedInputFailsWithTheNamedError) {
  struct Case {
    const char* name;
    json signals;
    const char* message_part;
  };
  // Each message must contain the named part, and a bad element is named by its zero-based index,
  // as "signal 0".
  const Case type_cases[] = {
      {"signals not a list", json::object(), "signals"},
      {"signals null", json(), "signals"},
      {"signal not a map", json::parse(R"([1])"), "signal 0"},
      {"deviation null", json::parse(R"([{"deviation":null}])"), "deviation"},
      {"measure a text", json::parse(R"([{"deviation":{"measure":"3"}}])"), "deviation"},
      {"measure a text with unit degenerate", json::parse(R"([{"deviation":{"measure":"3","unit":"degenerate"}}])"),
       "deviation"},
      {"null unit", json::parse(R"([{"engine_id":"git","metric":"m","deviation":{"measure":3.0,"unit":null}}])"),
       "unit"},
      {"engine_id a number", json::parse(R"([{"engine_id":7,"metric":"m","deviation":{"measure":3.0}}])"),
       "engine_id"},
  };
  for (const auto& c : type_cases) {
    try {
      signals_to_components(c.signals, 1.5);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const core::TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
    }
  }
  try {
    // Both engine_id and metric are missing here, and engine_id is the key reported, so it is
    // looked up first.
    signals_to_components(json::parse(R"([{"deviation":{"measure":3.0}}])"), 1.5);
    ADD_FAILURE() << "no error";
  } catch (const core::KeyError& e) {
    EXPECT_EQ(e.key(), "engine_id");
  }
  try {
    signals_to_components(json::parse(R"([{"engine_id":"git","deviation":{"measure":3.0}}])"), 1.5);
    ADD_FAILURE() << "no error";
  } catch (const core::KeyError& e) {
    EXPECT_EQ(e.key(), "metric");
  }
}

// Swapping ci and git gives the same value because components are sorted before hashing. A
// repeated component changes the value, so duplicates are not merged.
TEST(ComputeFingerprint, KnownVectors) {
  const Component git{"git", "files_touched", "increased"};
  const Component ci{"ci", "run_failed", "increased"};
  EXPECT_EQ(compute_fingerprint({}), "4f53cda18c2baa0c");
  EXPECT_EQ(compute_fingerprint({git}), "1014430ffa8b8a9e");
  EXPECT_EQ(compute_fingerprint({git, ci}), "ac220819fe994bdc");
  EXPECT_EQ(compute_fingerprint({ci, git}), "ac220819fe994bdc");
  EXPECT_EQ(compute_fingerprint({git, git}), "40bf0d86ea8e17b3");
}

TEST(ComputeFingerprint, LeavesTheCallersListInOrder) {
  std::vector<Component> list = {{"git", "files_touched", "increased"}, {"ci", "run_failed", "increased"}};
  const auto before = list;
  // The sort works on a copy, so the caller's vector must compare equal afterwards.
  compute_fingerprint(list);
  EXPECT_EQ(list, before);
}

TEST(ComputeFingerprint, SortsByCodePointAndEscapesOutsideAscii) {
  // Expected canonical texts, hashed independently of the writer.
  auto fp = [](const char* canonical) { return core::sha256_hex(canonical).substr(0, 16); };
  EXPECT_EQ(compute_fingerprint({{"caf\xc3\xa9", "m", "increased"}}),
            fp(R"([["caf\u00e9","m","increased"]])"));
  EXPECT_EQ(compute_fingerprint({{"a\x7f", "m/x", "decreased"}}), fp(R"([["a\u007f","m/x","decreased"]])"));
  // "Z" (0x5a) sorts before "a", and a non-ASCII family after every ASCII one.
  EXPECT_EQ(compute_fingerprint({{"\xc3\xa9t", "m", "increased"}, {"a", "m", "increased"}, {"Z", "m", "increased"}}),
            fp(R"([["Z","m","increased"],["a","m","increased"],["\u00e9t","m","increased"]])"));
  // Direction breaks ties after family and metric.
  EXPECT_EQ(compute_fingerprint({{"git", "m", "increased"}, {"git", "m", "decreased"}}),
            fp(R"([["git","m","decreased"],["git","m","increased"]])"));
}

// What is not UTF-8 has no fingerprint: an overlong form or a code point past
// U+10FFFF would otherwise be hashed as some other character.
TEST(ComputeFingerprint, TextThatIsNotUtf8IsRefused) {
  // The literal is split after \xaf because a following b would otherwise be read as part of the
  // hex escape. Each text must throw core::TypeError instead of producing a fingerprint.
  for (const char* family : {"a\xc0\xaf" "b", "\xf4\x90\x80\x80", "ci\xff"}) {
    EXPECT_THROW(compute_fingerprint({{family, "m", "increased"}}), core::TypeError) << family;
  }
}

}  // namespace
}  // namespace workdir
