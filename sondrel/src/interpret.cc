// Language-model descriptions of new patterns.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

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
    const core::json& explanation = found->second;
    core::as_map(explanation, "an explanation");
    lines.push_back("- " + core::as_text(core::value_or(explanation, "summary", kEmpty), "summary"));
  }
  if (lines.empty()) return std::nullopt;

  const std::string& statistical =
      core::as_text(core::value_or(pattern, "description_statistical", kEmpty), "description_statistical");
  std::string reply;
  try {
    reply = llm->generate(description_prompt(statistical, lines));
  } catch (const tavren::LlmServiceError& e) {
    // Every further pattern would wait for the same failure.
    llm_service_down_ = true;
    tell_user("asks " + core::printable(llm->service()) + " no more for pattern descriptions in this run: " +
              core::printable(e.what()));
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }

  // The reply is untrusted text that is stored and shown to people, as one
  // line: a line feed in it would start a line the system did not write.
  std::string cleaned = fold_white_space(strip_description_preamble(reply));
  if (!safe_description_text(cleaned)) return std::nullopt;
  if (!gate_->no_forbidden_language(cleaned)) return std::nullopt;
  if (count_sentences(cleaned) > kMaxSentences) return std::nullopt;
  return cleaned;
}

}  // namespace sondrel
