// The check a model-written description passes before it is stored: it must
// not use the statistical jargon or the advice words that the prompt forbids,
// in whatever form or disguise. Holds no state that changes once made; any
// thread may call it.
#pragma once

#include <memory>
#include <string_view>

namespace tavren {

class ValidationGate {
 public:
  // Throws core::Error when ICU's spoof checker cannot be set up.
  ValidationGate();
  ~ValidationGate();

  ValidationGate(const ValidationGate&) = delete;
  ValidationGate& operator=(const ValidationGate&) = delete;

  // False when `text` holds a forbidden word or a word that mixes scripts;
  // true otherwise. The text is read as the reader sees it: invisible format
  // characters (soft hyphen, zero-width space, ...) are dropped, compatibility
  // forms folded (NFKC) and letter case ignored. A word is a run of letters,
  // marks, digits and underscores, so "must-have" holds "must" and "mustard"
  // does not. Forbidden are "correlation", "correlate", "deviation",
  // "deviate", "stddev", "should", "must", "recommend" and "recommendation"
  // with their inflections (-s, -es, -ed, -ing, -ly, and "mustn't" and
  // "shouldn't", whose apostrophe ends the word "mustn"), also when spelled
  // with look-alike letters ("correlatıon", "shou1d") or accents. A word that
  // mixes scripts ("cоrrelation" with a Cyrillic o) is refused whatever it
  // says. Throws core::Error when ICU fails on the text.
  bool no_forbidden_language(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<const Impl> impl_;
};

}  // namespace tavren
