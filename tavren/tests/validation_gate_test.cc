#include "tavren/validation_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavren {
namespace {

TEST(ValidationGateTest, ForbiddenWordsInAnyFormOrDisguise) {
  const struct {
    const char* text;
    bool usable;
  } cases[] = {
      {"Builds take longer when many dependencies change at once.", true},
      {"", true},
      // Longer words that begin with a short forbidden one, and words that
      // are no inflection of one.
      {"Mustard, shoulders and mustangs.", true},
      {"A deviant build.", true},
      {"must2 mustard_count shoulder_width", true},
      {"\xc3\xa9must", true},  // one word, "émust"
      // Whole words in any case, whatever ends them.
      {"Teams should review these changes.", false},
      {"SHOULD", false},
      {"This Must-have change", false},
      {"(recommendation)", false},
      {"the metric.stddev grew", false},
      {"first line\nmust", false},
      // Connectors and modifier letters end a word as a hyphen does.
      {"must-be", false},
      {"must_be", false},
      {"_should", false},
      {"must\xe2\x80\xbf" "be", false},  // undertie U+203F
      {"must\xcb\x90", false},            // modifier letter triangular colon U+02D0
      {"must\xe3\x83\xbc", false},        // prolonged sound mark U+30FC
      {"should\xef\xbd\xb0", false},      // its halfwidth form U+FF70
      {"\xe2\x80\x94should\xe2\x80\x94", false},  // between em dashes
      {"should\xff", false},                      // next to a byte that is not UTF-8
      // Inflections and contractions.
      {"These deviations move together.", false},
      {"Build time is correlated with test count.", false},
      {"Correlations appear.", false},
      {"Builds deviate, deviating, deviated.", false},
      {"Recommending smaller commits.", false},
      {"It was Recommended.", false},
      {"Stddevs grew.", false},
      {"You MUSTN'T merge.", false},
      {"you shouldn't", false},
      {"you shouldn\xe2\x80\x99t", false},  // typographic apostrophe
      {"you should've", false},
      {"Teams shouldnt merge.", false},
      {"You MUSTNT merge.", false},
      {"Teams shouldve merged.", false},
      {"It mustve been.", false},
      {"Teams SHOULDNTVE merged.", false},
      // Apostrophe look-alikes that are letters, and so inside a word.
      {"Teams must\xca\xbcnt merge.", false},  // modifier letter apostrophe U+02BC
      {"Teams mustn\xca\xbct merge.", false},
      {"you should\xca\xbcve", false},
      {"you shouldn\xea\x9e\x8ct", false},    // saltillo U+A78C
      {"you should\xca\xbbve", false},         // modifier letter turned comma U+02BB
      {"you must\xca\xba" "ve", false},        // modifier letter double prime U+02BA
      // Words built on a long forbidden one, with whatever before or after.
      {"a recommender system", false},
      {"A correlative build.", false},
      {"correlational", false},
      {"Uncorrelated builds.", false},
      {"autocorrelation", false},
      {"recommend_x", false},
      {"stddevs", false},
      // Invisible format characters inside a word.
      {"a corre\xc2\xadlation", false},      // soft hyphen
      {"a devi\xe2\x80\x8b" "ation", false},  // zero-width space
      {"mu\xe2\x81\xa0st", false},            // word joiner
      // Other code points that show nothing, or only frame a letter.
      {"mu\xe3\x85\xa4st", false},             // Hangul filler U+3164
      {"sho\xe1\x85\x9fuld", false},           // Hangul choseong filler U+115F
      {"mu\xef\xbe\xa0st", false},             // halfwidth Hangul filler U+FFA0
      {"mu\xef\xb8\x8fst", false},             // variation selector U+FE0F
      {"must\xe2\x83\x9d", false},             // combining enclosing circle U+20DD
      {"m\xe2\x83\x9eust", false},             // combining enclosing square U+20DE
      // Compatibility forms and look-alikes of the same script.
      {"\xef\xbd\x8d\xef\xbd\x95\xef\xbd\x93\xef\xbd\x94", false},  // fullwidth "must"
      {"mu\xc5\xbft", false},                                          // long s
      {"correlat\xc4\xb1on", false},                                   // dotless i
      {"DEV\xc4\xb0" "ATION", false},                                  // dotted capital I
      {"shou1d", false},
      // Look-alikes as written: a capital I reads as "l" beside small letters,
      // and as "I" in capitals.
      {"shouId", false},
      {"correIation", false},
      {"shou\xe2\x85\xa0" "d", false},  // Roman numeral one U+2160
      {"ShouIdn't", false},
      {"CorreIatIon", false},
      {"DEVIATION MUSTING", false},
      // Small capitals, which Unicode neither case-maps nor folds: "ᴍᴜꜱᴛ",
      // "ꜱʜᴏᴜʟᴅ", "ᴍust", "ᴅᴇᴠɪᴀᴛɪᴏɴ".
      {"\xe1\xb4\x8d\xe1\xb4\x9c\xea\x9c\xb1\xe1\xb4\x9b", false},
      {"\xea\x9c\xb1\xca\x9c\xe1\xb4\x8f\xe1\xb4\x9c\xca\x9f\xe1\xb4\x85", false},
      {"\xe1\xb4\x8dust", false},
      {"DEV\xea\x9e\xae" "ATION", false},  // capital small capital I U+A7AE
      {"\xe1\xb4\x85\xe1\xb4\x87\xe1\xb4\xa0\xc9\xaa\xe1\xb4\x80\xe1\xb4\x9b\xc9\xaa\xe1\xb4\x8f\xc9\xb4", false},
      {"d\xc3\xa9v\xc3\xad" "ation", false},  // accents
      // Words that mix scripts and look like a forbidden one.
      {"c\xd0\xberrelation", false},  // Cyrillic o
      {"\xd1\x95hould", false},       // Cyrillic dze
      {"\xd1\x95hould\xca\xbcve", false},  // and a modifier letter apostrophe
      // Words that mix scripts and look like nothing forbidden.
      {"a p\xd0\xb0ttern", true},                   // Cyrillic a
      {"40\xc2\xb5s at 5k\xe2\x84\xa6, \xce\x94t", true},  // micro sign, ohm sign, Greek delta
      // One script per word is fine, and so are the usual Latin and CJK mixes.
      {"\xd0\xa1\xd0\xb1\xd0\xbe\xd1\x80\xd0\xba\xd0\xb0 \xd0\xb8\xd0\xb4\xd1\x91\xd1\x82 dlinnee.", true},
      {"Tokyo\xe6\x9d\xb1\xe4\xba\xac builds", true},
      {"caf\xc3\xa9 na\xc3\xafve", true},
      {"\xe4\xba\xba\xe3\x80\x85 \xe3\x82\xb3\xe3\x83\xbc\xe3\x83\x92\xe3\x83\xbc", true},  // "人々 コーヒー"
  };
  const ValidationGate gate;
  for (const auto& c : cases) {
    EXPECT_EQ(gate.no_forbidden_language(c.text), c.usable) << c.text;
  }
}

// Ordinary words that begin like a forbidden one, or hold a letter that the
// check drops elsewhere, pass; so do plain descriptions.
TEST(ValidationGateTest, OrdinaryWordsPass) {
  const char* const words[] = {
      "mustard", "muster", "mustering", "mustache", "mustang", "musty", "must2", "shoulder", "shouldered",
      "shoulders", "deviant", "deviance", "devices", "development", "recommit", "recompile", "correct",
      "correspond", "relation", "standard", "stdout", "Illustrate", "ILLUSTRATE", "Illinois", "SHOULDER",
      "MUSTARD", "mustard_count", "shoulder_width", "must2",
      // Apostrophe look-alikes that are letters split no ordinary word into a
      // forbidden one: "Hawaiʻi", "shoulderʼs", "mustyʼve".
      "Hawai\xca\xbbi", "shoulder\xca\xbcs", "musty\xca\xbcve",
      // Small capitals: "ᴍᴜꜱᴛᴀʀᴅ", "ꜱʜᴏᴜʟᴅᴇʀ".
      "\xe1\xb4\x8d\xe1\xb4\x9c\xea\x9c\xb1\xe1\xb4\x9b\xe1\xb4\x80\xca\x80\xe1\xb4\x85",
      "\xea\x9c\xb1\xca\x9c\xe1\xb4\x8f\xe1\xb4\x9c\xca\x9f\xe1\xb4\x85\xe1\xb4\x87\xca\x80",
      "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",  // Hangul, "한국어"
      "\xe2\x9c\x94\xef\xb8\x8f",                 // check mark with a variation selector
      "Builds take longer when many files change.",
      "Builds and tests rise together.",
      "The build often runs longer on commits that also touch the tests.",
  };
  const ValidationGate gate;
  for (const char* word : words) {
    EXPECT_TRUE(gate.no_forbidden_language(word)) << word << ": " << gate.refusal(word).value_or("");
  }
}

// The reason names the first word at fault as the check read it.
TEST(ValidationGateTest, RefusalNamesTheWord) {
  const struct {
    const char* text;
    std::optional<std::string> reason;
  } cases[] = {
      {"Builds slow down.", std::nullopt},
      {"Teams Should review, and must.", "it uses \"should\""},
      {"mu\xe3\x85\xa4st", "it uses \"must\""},
      {"Teams must\xca\xbcnt merge.", "it uses \"must\""},
      {"must_be", "it uses \"must\""},
      {"\xe1\xb4\x8d\xe1\xb4\x9c\xea\x9c\xb1\xe1\xb4\x9b", "it uses \"must\""},
      {"Our RECOMMENDER says so.", "it uses \"recommender\""},
      {"a c\xd0\xberrelation", "\"c\xd0\xberrelation\" mixes scripts"},
  };
  const ValidationGate gate;
  for (const auto& c : cases) EXPECT_EQ(gate.refusal(c.text), c.reason) << c.text;
}

}  // namespace
}  // namespace tavren
