// Internal to the library: the quick way from a signal's text to its compact
// record, for signals shaped exactly as phase 2 writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dravik/explanation.h"

namespace dravik {

// Decodes the text of one signal straight into a compact record, without a
// JSON tree. Takes only what it is sure of: a map with the signal's keys,
// the nested maps with exactly their keys in their order, texts that are
// valid, numbers that are 64-bit integers or finite (or NaN and the
// infinities written as such); anything else, and anything the reader would
// refuse, makes decode() return false, and the caller reads the text with
// core's reader, which keeps the rules. One per thread.
class SignalDecoder {
 public:
  bool decode(std::string_view text, Explanation& out);

 private:
  std::string_view intern(std::string_view text);
  std::vector<std::string_view> texts_;  // interned texts seen by this decoder
};

}  // namespace dravik
