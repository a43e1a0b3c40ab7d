// The one call the pattern phase makes of a language-model service: a prompt
// in, the model's reply text out. Implementations talk to a real service
// (AnthropicClient, OpenRouterClient); tests substitute their own.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/errors.h"

namespace tavren {

// The settings that decide where a client sends the user's key: the base
// URLs of the two services. Only the process environment or an environment
// file that the user names may set them (see env_file.h).
inline constexpr const char* kAnthropicBaseUrlSetting = "TAVREN_ANTHROPIC_BASE_URL";
inline constexpr const char* kOpenRouterBaseUrlSetting = "TAVREN_OPENROUTER_BASE_URL";
inline constexpr std::array<std::string_view, 2> kKeyDestinationSettings = {kAnthropicBaseUrlSetting,
                                                                             kOpenRouterBaseUrlSetting};

// A failure of the service: no usable key, a refused base URL, no
// connection, a TLS failure, a time-out, any HTTP status but 2xx (a redirect
// included: none is followed), or a reply that is not the service's JSON or
// is larger than 1 MiB. Whatever the request was, asking again soon would
// most likely fail the same way, or cost as much for nothing.
class LlmServiceError : public core::Error {
 public:
  using core::Error::Error;
};

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // The model's reply to `prompt`. Throws LlmServiceError (see above); the
  // message starts with the service's name and never holds a credential.
  virtual std::string generate(const std::string& prompt) = 0;

  // The same, ended by `deadline` at the latest: a request still waiting
  // then fails as a time-out, and none is sent once it has passed. The
  // deadline is on the steady clock (core::steady_now()), which no setting
  // of the output time moves. The default, for clients that wait on
  // nothing, is generate(prompt).
  virtual std::string generate_until(const std::string& prompt, core::SteadyTime deadline) {
    (void)deadline;
    return generate(prompt);
  }

  // The service's name ("Anthropic") and the host, with its port when one is
  // given, that requests go to ("api.anthropic.com"): what a user is told
  // before the key leaves the machine.
  virtual std::string service() const = 0;
  virtual std::string host() const = 0;

  // The host, with its port when one is given, of the proxy that carries the
  // requests, or empty when they go straight to host(): said beside it, so
  // that the user knows who else sees them. Never a user name or password.
  virtual std::string proxy() const { return {}; }
};

}  // namespace tavren
