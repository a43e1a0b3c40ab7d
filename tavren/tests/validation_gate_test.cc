#include "tavren/validation_gate.h"

#include <gtest/gtest.h>

namespace tavren {
namespace {

TEST(ValidationGateTest, ForbiddenWordsAsWholeWordsInAnyCase) {
  const struct {
    const char* text;
    bool usable;
  } cases[] = {
      {"Builds take longer when many dependencies change at once.", true},
      {"", true},
      // Longer words that merely contain a forbidden one.
      {"Mustard, shoulders and deviations: a recommender system.", true},
      {"must2 _should recommend_x", true},
      {"Teams should review these changes.", false},
      {"SHOULD", false},
      {"This Must-have change", false},
      {"(recommendation)", false},
      {"the metric.stddev grew", false},
      {"you should've", false},
      {"you shouldn't", true},  // "shouldn" is the word
      {"It was Recommended.", false},
      {"Recommends", false},
      {"recommendations", false},
      {"A strong correlation appears.", false},
      {"a deviation", false},
      {"first line\nmust", false},
      {"\xe2\x80\x94should\xe2\x80\x94", false},          // between em dashes
      {"\xc3\xa9must", false},                            // after a non-ASCII letter
      {"mu\xc5\xbft", false},                             // long s folds to s
      {"correlat\xc4\xb1on", false},                      // dotless i folds to i
      {"DEV\xc4\xb0" "ATION", false},                     // dotted capital I folds to i
      {"should\xff", false},                              // next to a byte that is not UTF-8
  };
  const ValidationGate gate;
  for (const auto& c : cases) {
    EXPECT_EQ(gate.no_forbidden_language(c.text), c.usable) << c.text;
  }
}

}  // namespace
}  // namespace tavren
