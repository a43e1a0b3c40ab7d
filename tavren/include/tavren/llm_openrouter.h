// A client of OpenRouter's chat completions API over HTTPS. The key comes from
// OPENROUTER_API_KEY, the base URL from TAVREN_OPENROUTER_BASE_URL (the
// public service by default) and the proxy from the environment's proxy
// settings, all read once at construction. Each generate()
// call is one request on its own connection, so any thread may call it.
#pragma once

#include <optional>
#include <string>

#include "tavren/llm_client.h"

namespace tavren {

class OpenRouterClient final : public LlmClient {
 public:
  // `model` is OpenRouter's model id ("anthropic/claude-sonnet-4.5"). Throws
  // core::Error when the model id is empty, LlmServiceError when the key is
  // unset or empty, the base URL is refused or the proxy setting is one
  // libcurl cannot use.
  explicit OpenRouterClient(const std::string& model);
  OpenRouterClient(const std::string& model, const LlmHttpOptions& options);

  OpenRouterClient(const OpenRouterClient&) = delete;
  OpenRouterClient& operator=(const OpenRouterClient&) = delete;

  std::string generate(const std::string& prompt) override;
  std::string generate_until(const std::string& prompt, core::TimePoint deadline) override;
  std::string service() const override;
  std::string host() const override;
  std::string proxy() const override;

 private:
  std::string model_;
  std::string key_;
  LlmHttpOptions options_;
  std::string url_;
  std::string host_;
  HttpProxy proxy_;

  std::string ask(const std::string& prompt, std::optional<core::TimePoint> deadline) const;
};

}  // namespace tavren
