/*
 * Builds a language-model client from a service's fixed set-up. The constructor reads the key and
 * the base URL once. Each generate call then makes one JSON POST, its body and headers shaped by
 * request_body and request_headers, and turns the reply into text through reply_text.
 */
#include "tavren/llm_http_client.h"

#include <utility>

#include "llm_http.h"

namespace tavren {

HttpLlmClient::HttpLlmClient(const Service& service, std::string model, const LlmHttpOptions& options)
    : service_(service.name),
      model_(std::move(model)),
      key_(llm_http::read_key(service.key_variable)),
      options_(options) {
  llm_http::BaseUrl base = llm_http::base_url(service.base_url_setting, service.public_url);
  // base_url gives the URL without a trailing "/", so an endpoint that begins with "/" joins it
  // with exactly one slash.
  url_ = base.url + service.endpoint;
  host_ = std::move(base.host);
  proxy_ = std::move(base.proxy);
}

std::string HttpLlmClient::service() const { return service_; }

std::string HttpLlmClient::host() const { return host_; }

std::string HttpLlmClient::proxy() const { return proxy_.host; }

std::string HttpLlmClient::generate(const std::string& prompt) { return ask(prompt, std::nullopt); }

std::string HttpLlmClient::generate_until(const std::string& prompt, core::SteadyTime deadline) {
  return ask(prompt, deadline);
}

std::string HttpLlmClient::ask(const std::string& prompt, std::optional<core::SteadyTime> deadline) const {
  // The key goes in twice: into the headers, and as the secret that post_json removes from any
  // error text.
  const llm_http::Request request{service_, url_, request_headers(key_), core::to_store(request_body(prompt)),
                                  key_,     proxy_, deadline};
  return reply_text(llm_http::post_json(request, options_));
}

}  // namespace tavren
