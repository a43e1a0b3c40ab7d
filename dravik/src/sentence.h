// Internal to the library: the steps of a sentence shared by the record form
// (Dravik::_template) and the compact form (Explainer), so that both ask the
// wording the same questions and word the answers the same way.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/number.h"
#include "dravik/dravik.h"

namespace dravik {

// The sentence of one signal record that the signal rules passed
// (workdir::check_signal): Dravik::_template with `wording`.
std::string template_sentence(const core::json& signal, const Wording& wording);

// "up" when `value` is at or above `centre`; against no centre (null) or a
// centre of 0 only a strictly positive value is "up".
bool rises(const core::Number& value, const core::Number* centre);

// The two answers of the wording, asked once each for every signal.
struct Worded {
  std::string change;
  std::optional<std::string> insight;
};
Worded ask_wording(const Wording& wording, const core::json& metric, const core::json& observed,
                   const core::json& centre, bool up);

// The sentence from checked values. `shown` is what the constant-baseline
// sentence shows (the baseline's median, or its mean when it has none): a
// number.
std::string finish_sentence(const core::json& metric, const core::json& observed, bool degenerate,
                            const core::json& shown, const core::json& window_size, bool sufficient,
                            const Worded& worded);

}  // namespace dravik
