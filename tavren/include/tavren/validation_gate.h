// The check a model-written description passes before it is stored: it must
// not use the statistical jargon or the advice words that the prompt forbids,
// in whatever form or disguise. Holds no state that changes once made; any
// thread may call it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

class ValidationGate {
 public:
  // Throws core::Error when ICU's spoof checker cannot be set up.
  ValidationGate();
  ~ValidationGate();

  ValidationGate(const ValidationGate&) = delete;
  ValidationGate& operator=(const ValidationGate&) = delete;

  // False when `text` holds a word that looks like a forbidden one; true
  // otherwise. The text is read as the reader sees it: compatibility forms
  // are folded (NFKC), small capitals ("ᴍᴜꜱᴛ") read as their letters, and
  // what shows nothing or only frames a letter is dropped: format characters
  // (soft hyphen, zero-width space, ...), the other default-ignorable code
  // points (Hangul fillers, variation selectors, ...) and enclosing marks. A
  // word is a run of letters, marks and digits other than modifier letters,
  // so a hyphen, a connector or a modifier letter ends it: "must-have",
  // "must_be", "must‿be", "mustː" and "mustー" hold "must". Words are
  // compared by ICU's confusable skeleton without accents, of the word as
  // written and of it in small letters, so look-alike letters ("correlatıon",
  // "shou1d", "shouId" with a capital I, "shouⅠd" with a Roman numeral),
  // letter case and accents hide nothing, and every apostrophe look-alike
  // splits a word as the apostrophe does, also one that is a letter
  // ("shouldnꞌt" with U+A78C). Forbidden are every word built on
  // "correlat", "deviat", "recommend" or "stddev" ("uncorrelated",
  // "recommender", "deviations"; not "deviant"), and "should" and "must"
  // with -s, -es, -ed, -ing, -ly and as the contractions "mustn't",
  // "shouldn't" (whose apostrophe ends the word "mustn"), "should've" and
  // "shouldn't've", also without the apostrophe ("mustnt", "shouldve",
  // "shouldntve"), but not the longer words they begin ("mustard",
  // "shoulder"). A word that mixes scripts is refused only when it looks like
  // a forbidden word ("cоrrelation" with a Cyrillic o); "40µs", "5kΩ" and
  // "Δt" pass. Spellings in other symbols ("mu5t") and words split by blanks
  // or dots ("m u s t", "cor.relation") are not caught. Throws core::Error
  // when ICU fails on the text.
  bool no_forbidden_language(std::string_view text) const;

  // Why `text` is refused, naming the first word at fault as the check read
  // it, in small letters ("it uses \"should\"", "\"cоrrelation\" mixes
  // scripts"); nullopt when
  // it may be used. Throws as no_forbidden_language.
  std::optional<std::string> refusal(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<const Impl> impl_;
};

}  // namespace tavren
