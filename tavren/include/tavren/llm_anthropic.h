// A client of Anthropic's Messages API over HTTPS. The key comes from
// ANTHROPIC_API_KEY, the base URL from TAVREN_ANTHROPIC_BASE_URL (the public
// service by default) and the proxy from the environment's proxy settings,
// all read once at construction (HttpLlmClient). Any thread may call it.
#pragma once

#include <string>
#include <vector>

#include "tavren/llm_http_client.h"

namespace tavren {

class AnthropicClient final : public HttpLlmClient {
 public:
  // `model` in the OpenRouter form ("anthropic/claude-sonnet-4.5") or
  // Anthropic's own ("claude-sonnet-4-5"). Throws core::Error when the model
  // is not Anthropic's, LlmServiceError when the key is unset or empty, the
  // base URL is refused or the proxy setting is one libcurl cannot use.
  explicit AnthropicClient(const std::string& model);
  AnthropicClient(const std::string& model, const LlmHttpOptions& options);

  // Anthropic's id of a model named in the OpenRouter form: the "anthropic/"
  // prefix dropped and dots turned into dashes. Throws core::Error for a
  // model of another maker or an empty name.
  static std::string anthropic_model_id(const std::string& model);

 private:
  core::json request_body(const std::string& prompt) const override;
  std::vector<std::string> request_headers(const std::string& key) const override;
  std::string reply_text(const core::json& reply) const override;
};

}  // namespace tavren
