// A client of Anthropic's Messages API over HTTPS. The key comes from
// ANTHROPIC_API_KEY, the base URL from TAVREN_ANTHROPIC_BASE_URL (the public
// service by default) and the proxy from the environment's proxy settings,
// all read once at construction. Each generate() call is
// one request on its own connection, so any thread may call it, also at once.
#pragma once

#include <optional>
#include <string>

#include "tavren/llm_client.h"

namespace tavren {

class AnthropicClient final : public LlmClient {
 public:
  // `model` in the OpenRouter form ("anthropic/claude-sonnet-4.5") or
  // Anthropic's own ("claude-sonnet-4-5"). Throws core::Error when the model
  // is not Anthropic's, LlmServiceError when the key is unset or empty, the
  // base URL is refused or the proxy setting is one libcurl cannot use.
  explicit AnthropicClient(const std::string& model);
  AnthropicClient(const std::string& model, const LlmHttpOptions& options);

  AnthropicClient(const AnthropicClient&) = delete;
  AnthropicClient& operator=(const AnthropicClient&) = delete;

  std::string generate(const std::string& prompt) override;
  std::string generate_until(const std::string& prompt, core::TimePoint deadline) override;
  std::string service() const override;
  std::string host() const override;
  std::string proxy() const override;

  // Anthropic's id of a model named in the OpenRouter form: the "anthropic/"
  // prefix dropped and dots turned into dashes. Throws core::Error for a
  // model of another maker or an empty name.
  static std::string anthropic_model_id(const std::string& model);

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
