// Language-model descriptions of new patterns.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/truthy.h"
#include "description.h"
#include "record_access.h"
#include "sondrel/sondrel.h"
#include "tavren/llm_client.h"
#include "tavren/validation_gate.h"

namespace sondrel {

namespace {

// At most this many of a pattern's event references are explained to the
// model, and a reply of more sentences than kMaxSentences is refused.
constexpr std::size_t kMaxExplainedRefs = 5;
constexpr std::size_t kMaxSentences = 4;

}  // namespace

tavren::LlmClient* Sondrel::_get_llm() {
  if (llm_ || !llm_enabled_) return llm_.get();
  // Only whether the key is there matters here; its value is the client's.
  const char* key = std::getenv("ANTHROPIC_API_KEY");
  if (key != nullptr && *key != '\0' && clients_.anthropic) {
    try {
      llm_ = clients_.anthropic(llm_model_);
      if (llm_) return llm_.get();
    } catch (const std::exception&) {
      // OpenRouter may still serve.
    }
  }
  if (clients_.openrouter) {
    try {
      llm_ = clients_.openrouter(llm_model_);
    } catch (const std::exception&) {
      llm_enabled_ = false;
    }
  }
  return llm_.get();
}

std::optional<std::string> Sondrel::_interpret_pattern(const core::json& pattern,
                                                       const ExplanationsByRef& explanations_by_ref) {
  if (!pattern.is_object()) throw core::TypeError(std::string("pattern must be a map, not ") + pattern.type_name());
  tavren::LlmClient* llm = _get_llm();
  if (llm == nullptr) return std::nullopt;

  static const core::json kNoRefs = core::json::array();
  static const core::json kEmpty = "";
  const core::json& refs = value_or(pattern, "signal_refs", kNoRefs);
  if (!refs.is_array()) throw core::TypeError(std::string("signal_refs must be a list, not ") + refs.type_name());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < refs.size() && i < kMaxExplainedRefs; ++i) {
    auto found = explanations_by_ref.find(refs[i]);
    if (found == explanations_by_ref.end() || !core::truthy(found->second)) continue;
    const core::json& explanation = found->second;
    if (!explanation.is_object())
      throw core::TypeError(std::string("an explanation must be a map, not ") + explanation.type_name());
    lines.push_back("- " + text_value(value_or(explanation, "summary", kEmpty), "summary"));
  }
  if (lines.empty()) return std::nullopt;

  const std::string& statistical =
      text_value(value_or(pattern, "description_statistical", kEmpty), "description_statistical");
  std::string reply;
  try {
    reply = llm->generate(description_prompt(statistical, lines));
  } catch (const std::exception&) {
    return std::nullopt;
  }

  // The reply is untrusted text that is stored and shown to people.
  std::string cleaned = strip_description_preamble(reply);
  if (!safe_description_text(cleaned)) return std::nullopt;
  if (!gate_->no_forbidden_language(cleaned)) return std::nullopt;
  if (count_sentences(cleaned) > kMaxSentences) return std::nullopt;
  return cleaned;
}

}  // namespace sondrel
