// Language-model descriptions of new patterns.
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/printable.h"
#include "core/record.h"
#include "core/truthy.h"
#include "description.h"
#include "log.h"
#include "sondrel/sondrel.h"
#include "tavren/llm_client.h"
#include "tavren/validation_gate.h"

namespace sondrel {

namespace {

// At most this many of a pattern's event references are explained to the
// model, and a reply of more sentences than kMaxSentences is refused.
constexpr std::size_t kMaxExplainedRefs = 5;
constexpr std::size_t kMaxSentences = 4;

// The lines of the language-model path that the user must see: where the key
// goes, and why no description is asked for. Never the key: the clients keep
// it out of their messages.
void tell_user(const std::string& line) { core::log_warning(phase4_log(), "tavren: phase 4 " + line); }

}  // namespace

tavren::LlmClient* Sondrel::_get_llm() {
  if (llm_ || !llm_enabled_ || llm_service_down_) return llm_.get();
  std::string why_not;  // why no client could be made, service by service
  auto add_reason = [&why_not](const std::string& reason) {
    why_not += (why_not.empty() ? "" : "; ") + core::printable(reason);
  };
  // Only whether the key is there matters here; its value is the client's.
  const char* key = std::getenv("ANTHROPIC_API_KEY");
  if (key != nullptr && *key != '\0' && clients_.anthropic) {
    try {
      llm_ = clients_.anthropic(llm_model_);
    } catch (const std::exception& e) {
      // OpenRouter may still serve.
      add_reason(e.what());
    }
  } else if (clients_.anthropic) {
    add_reason("ANTHROPIC_API_KEY is unset or empty");
  }
  const std::string anthropic_failure = llm_ || key == nullptr || *key == '\0' ? "" : why_not;
  if (!llm_ && clients_.openrouter) {
    try {
      llm_ = clients_.openrouter(llm_model_);
    } catch (const std::exception& e) {
      add_reason(e.what());
      llm_enabled_ = false;
    }
  }
  if (llm_) {
    const std::string proxy = llm_->proxy();
    tell_user("asks " + core::printable(llm_->service()) + " at " + core::printable(llm_->host()) +
              (proxy.empty() ? "" : " through the proxy " + core::printable(proxy)) +
              " for a description of each new pattern" +
              (anthropic_failure.empty() ? "" : " (not Anthropic: " + anthropic_failure + ")"));
  } else {
    llm_service_down_ = true;
    tell_user("asks no language-model service for pattern descriptions: " +
              (why_not.empty() ? std::string("no client is available") : why_not));
  }
  return llm_.get();
}

std::map<std::size_t, std::optional<std::string>> Sondrel::_ask_descriptions(
    const std::vector<core::json>& candidates, const std::vector<std::size_t>& indexes,
    const ExplanationsByRef& explanations_by_ref) {
  struct Timed {
    std::optional<core::SteadyTime>& deadline;
    ~Timed() { deadline.reset(); }
  } timed{describe_deadline_};
  // Measured on the steady clock: the output time may stand still (a fixed
  // SOURCE_DATE_EPOCH), and the budget must run out all the same.
  describe_deadline_ = core::steady_now() + kDescriptionTime;
  std::map<std::size_t, std::optional<std::string>> descriptions;
  for (std::size_t index : indexes) descriptions[index] = _interpret_pattern(candidates[index], explanations_by_ref);
  if (refused_replies_ > 0 && llm_) {
    tell_user("refused " + std::to_string(refused_replies_) + (refused_replies_ == 1 ? " reply" : " replies") +
              " of " + core::printable(llm_->service()) +
              ": their patterns are stored without a description (first: " + core::printable(first_refusal_) + ")");
  }
  return descriptions;
}

std::optional<std::string> Sondrel::_interpret_pattern(const core::json& pattern,
                                                       const ExplanationsByRef& explanations_by_ref) {
  core::as_map(pattern, "pattern");
  tavren::LlmClient* llm = _get_llm();
  if (llm == nullptr || llm_service_down_) return std::nullopt;

  static const core::json kNoRefs = core::json::array();
  static const core::json kEmpty = "";
  const core::json& refs = core::value_or(pattern, "signal_refs", kNoRefs);
  core::as_list(refs, "signal_refs");
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < refs.size() && i < kMaxExplainedRefs; ++i) {
    auto found = explanations_by_ref.find(refs[i]);
    if (found == explanations_by_ref.end() || !core::truthy(found->second)) continue;
    // The explanation rules passed it: its summary, when it has one, is a
    // text.
    lines.push_back("- " + core::value_or(found->second, "summary", kEmpty).get<std::string>());
  }
  if (lines.empty()) return std::nullopt;

  const std::string& statistical =
      core::as_text(core::value_or(pattern, "description_statistical", kEmpty), "description_statistical");
  auto stop_asking = [&](const std::string& why) {
    llm_service_down_ = true;
    tell_user("asks " + core::printable(llm->service()) + " no more for pattern descriptions in this run: " + why);
  };
  auto time_is_up = [this] { return describe_deadline_ && core::steady_now() >= *describe_deadline_; };
  const std::string time_up = "the run's " + std::to_string(kDescriptionTime.count()) +
                              " minutes for descriptions are up";
  if (time_is_up()) {
    stop_asking(time_up);
    return std::nullopt;
  }
  std::string reply;
  try {
    const std::string prompt = description_prompt(statistical, lines);
    reply = describe_deadline_ ? llm->generate_until(prompt, *describe_deadline_) : llm->generate(prompt);
  } catch (const std::exception& e) {
    // Whatever failed (a refusal of the request, a redirect, a reply that is
    // not the service's, a time-out) would most likely fail, or keep the run
    // waiting, for every further pattern too.
    stop_asking(time_is_up() ? time_up : core::printable(e.what()));
    return std::nullopt;
  }

  // The reply is untrusted text that is stored and shown to people, as one
  // line: a line feed in it would start a line the system did not write.
  std::string cleaned = fold_white_space(strip_description_preamble(reply));
  std::optional<std::string> refusal;
  if (!safe_description_text(cleaned)) {
    refusal = "it holds control or bidirectional characters, bytes that are not UTF-8, or more than " +
              std::to_string(kMaxDescriptionChars) + " characters";
  } else if (std::optional<std::string> word = gate_->refusal(cleaned)) {
    refusal = std::move(word);
  } else if (count_sentences(cleaned) > kMaxSentences) {
    refusal = "it has more than " + std::to_string(kMaxSentences) + " sentences";
  }
  if (refusal) {
    if (refused_replies_++ == 0) first_refusal_ = std::move(*refusal);
    return std::nullopt;
  }
  return cleaned;
}

}  // namespace sondrel
