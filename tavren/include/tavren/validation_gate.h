// The check a model-written description passes before it is stored: it must
// not use the statistical jargon or the advice words that the prompt forbids.
// Holds no state that changes; any thread may call it.
#pragma once

#include <string_view>

namespace tavren {

class ValidationGate {
 public:
  ValidationGate();

  // False when `text` holds one of the forbidden words ("correlation",
  // "deviation", "stddev", "should", "must", "recommend", "recommended",
  // "recommends", "recommendation", "recommendations") as a whole word in any
  // letter case; true otherwise. A word is a run of letters, digits and
  // underscores, so "must-have" holds "must" and "mustard" does not.
  bool no_forbidden_language(std::string_view text) const;
};

}  // namespace tavren
