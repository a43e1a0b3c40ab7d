// A client of OpenRouter's chat completions API over HTTPS. The key comes from
// OPENROUTER_API_KEY, the base URL from TAVREN_OPENROUTER_BASE_URL (the
// public service by default) and the proxy from the environment's proxy
// settings, all read once at construction (HttpLlmClient). Any thread may
// call it.
#pragma once

#include <string>
#include <vector>

#include "tavren/llm_http_client.h"

namespace tavren {

class OpenRouterClient final : public HttpLlmClient {
 public:
  // `model` is OpenRouter's model id ("anthropic/claude-sonnet-4.5"). Throws
  // core::Error when the model id is empty, LlmServiceError when the key is
  // unset or empty, the base URL is refused or the proxy setting is one
  // libcurl cannot use.
  explicit OpenRouterClient(const std::string& model);
  OpenRouterClient(const std::string& model, const LlmHttpOptions& options);

 private:
  core::json request_body(const std::string& prompt) const override;
  std::vector<std::string> request_headers(const std::string& key) const override;
  std::string reply_text(const core::json& reply) const override;
};

}  // namespace tavren
