// The fixed pieces of the description prompt as the tests expect them, written
// out independently of the code that builds it.
#pragma once

#include <string>

namespace sondrel::testing_support {

inline const std::string kPromptHead =
    "You are explaining a recurring code change pattern to a product manager.\n\nStatistical finding: ";
inline const std::string kPromptMiddle = "\n\nSignal explanations:\n";
inline const std::string kPromptTail =
    "\n\nDescribe what this pattern means in ONE plain-English sentence.\n"
    "Write for a non-technical audience \xe2\x80\x94 avoid jargon like 'correlation', 'deviation', 'stddev'.\n"
    "Do not add judgment, recommendations, or speculation.\n"
    "Describe only what is happening in practical terms.";

}  // namespace sondrel::testing_support
