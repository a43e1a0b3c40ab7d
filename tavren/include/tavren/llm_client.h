// The one call the pattern phase makes of a language-model service: a prompt
// in, the model's reply text out. Implementations talk to a real service
// (AnthropicClient, OpenRouterClient); tests substitute their own.
#pragma once

#include <chrono>
#include <string>

namespace tavren {

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // The model's reply to `prompt`. Throws core::Error on any failure (no
  // answer, an HTTP error, a reply of the wrong shape); the message never
  // holds a credential.
  virtual std::string generate(const std::string& prompt) = 0;
};

// Limits of one request of an HTTP client. The defaults are the production
// values; tests shorten them so a slow service is detected quickly.
struct LlmHttpOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
};

}  // namespace tavren
