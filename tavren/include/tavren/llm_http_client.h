// The core of the clients of the language-model services over HTTPS: what
// they share. It holds the model id, the key, the limits of a request, the
// address requests go to, its host and the proxy, all read once at
// construction, and sends each request as one JSON POST on its own
// connection, so any thread may call it, also at once. A service's client
// (AnthropicClient, OpenRouterClient) adds only the form of its request and
// of its reply.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "tavren/llm_client.h"

namespace tavren {

// The proxy that carries an HTTP client's requests, read once from the
// environment, in the form libcurl is handed it: its URL without a user name
// or password, and these apart, taken by libcurl as they are. libcurl never
// reads the credentials out of the URL itself, so it cannot go another way
// than the client decided (it connects straight to the service when it
// cannot decode them). `host` is what the user is told. No proxy: `url` empty.
struct HttpProxy {
  std::string url;
  bool has_login = false;  // user and password are sent, each possibly empty
  std::string user;
  std::string password;
  std::string host;
};

// Limits of one request of an HTTP client. The defaults are the production
// values; tests shorten them so a slow service is detected quickly.
struct LlmHttpOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
};

class HttpLlmClient : public LlmClient {
 public:
  HttpLlmClient(const HttpLlmClient&) = delete;
  HttpLlmClient& operator=(const HttpLlmClient&) = delete;

  std::string generate(const std::string& prompt) final;
  std::string generate_until(const std::string& prompt, core::SteadyTime deadline) final;
  std::string service() const final;
  std::string host() const final;
  std::string proxy() const final;

  // Where the two services differ in their set-up.
  struct Service {
    const char* name;              // "Anthropic": the start of every error message
    const char* key_variable;      // "ANTHROPIC_API_KEY"
    const char* base_url_setting;  // kAnthropicBaseUrlSetting
    const char* public_url;        // the base URL when the setting is unset or empty
    const char* endpoint;          // appended to the base URL: "/v1/messages"
  };

 protected:

  // `model` as the service names it, checked by the caller. Reads the key,
  // then the base URL and the proxy. Throws LlmServiceError when the key is
  // unset, empty or not fit for a header line, the base URL is refused or
  // the proxy setting is one libcurl cannot use.
  HttpLlmClient(const Service& service, std::string model, const LlmHttpOptions& options);

  const std::string& model() const { return model_; }

  // The form of a request: its JSON body, and the header lines that carry
  // `key` (with any other the service asks for).
  virtual core::json request_body(const std::string& prompt) const = 0;
  virtual std::vector<std::string> request_headers(const std::string& key) const = 0;

  // The answer in a reply that is a JSON map. Throws LlmServiceError when the
  // reply is not of the service's form.
  virtual std::string reply_text(const core::json& reply) const = 0;

 private:
  std::string ask(const std::string& prompt, std::optional<core::SteadyTime> deadline) const;

  const char* service_;
  std::string model_;
  std::string key_;
  LlmHttpOptions options_;
  std::string url_;
  std::string host_;
  HttpProxy proxy_;
};

}  // namespace tavren
