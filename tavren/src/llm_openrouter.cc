#include "tavren/llm_openrouter.h"

#include "core/errors.h"
#include "core/json.h"
#include "llm_http.h"

namespace tavren {

namespace {

constexpr const char* kService = "OpenRouter";
constexpr const char* kPublicUrl = "https://openrouter.ai/api/v1";
// A one-sentence description needs far less; the cap only bounds the cost.
constexpr int kMaxTokens = 1024;

std::string checked_model(const std::string& model) {
  if (model.empty()) throw core::Error("the OpenRouter model id is empty");
  return model;
}

}  // namespace

OpenRouterClient::OpenRouterClient(const std::string& model) : OpenRouterClient(model, LlmHttpOptions{}) {}

OpenRouterClient::OpenRouterClient(const std::string& model, const LlmHttpOptions& options)
    : model_(checked_model(model)),
      key_(llm_http::read_key("OPENROUTER_API_KEY")),
      options_(options) {
  llm_http::BaseUrl base = llm_http::base_url(kOpenRouterBaseUrlSetting, kPublicUrl);
  url_ = base.url + "/chat/completions";
  host_ = std::move(base.host);
  proxy_ = std::move(base.proxy);
}

std::string OpenRouterClient::service() const { return kService; }

std::string OpenRouterClient::host() const { return host_; }

std::string OpenRouterClient::proxy() const { return proxy_.host; }

std::string OpenRouterClient::generate(const std::string& prompt) { return ask(prompt, std::nullopt); }

std::string OpenRouterClient::generate_until(const std::string& prompt, core::TimePoint deadline) {
  return ask(prompt, deadline);
}

std::string OpenRouterClient::ask(const std::string& prompt, std::optional<core::TimePoint> deadline) const {
  core::json body = core::json::object();
  body["model"] = model_;
  body["messages"] = llm_http::user_messages(prompt);
  body["max_tokens"] = kMaxTokens;

  const llm_http::Request request{
      kService, url_, {"Authorization: Bearer " + key_}, core::to_store(body), key_, proxy_, deadline};
  const core::json reply = llm_http::post_json(request, options_);

  // The answer is the message of the first choice.
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) {
    llm_http::bad_reply(kService, "has no choices");
  }
  const core::json& choice = choices->front();
  if (!choice.is_object()) llm_http::bad_reply(kService, "has a choice that is not a map");
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) llm_http::bad_reply(kService, "has no message");
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) {
    llm_http::bad_reply(kService, "has a message without text content");
  }
  return content->get<std::string>();
}

}  // namespace tavren
