/*
 * Sets up the HttpLlmClient for OpenRouter's chat completions. It supplies the key variable, the
 * base-URL setting with its default and the endpoint, plus a body that sends the prompt as the one
 * user message under a token cap. Requests carry a bearer header, and the answer is read from the
 * first choice of the reply. Each way a reply can fall short of that shape is refused as a failure
 * of the service, with its own reason.
 */
#include "tavren/llm_openrouter.h"

#include "core/errors.h"
#include "core/json.h"
#include "llm_http.h"

namespace tavren {

namespace {

constexpr const char* kService = "OpenRouter";
// A one-sentence description needs far less; the cap only bounds the cost.
constexpr int kMaxTokens = 1024;

constexpr HttpLlmClient::Service kSetUp{kService, "OPENROUTER_API_KEY", kOpenRouterBaseUrlSetting,
                                        "https://openrouter.ai/api/v1", "/chat/completions"};

// An empty model id throws here, while the base constructor's arguments are evaluated. It
// therefore fails with this core::Error before the base class reads the key or the URL.
std::string checked_model(const std::string& model) {
  if (model.empty()) throw core::Error("the OpenRouter model id is empty");
  return model;
}

}  // namespace

OpenRouterClient::OpenRouterClient(const std::string& model) : OpenRouterClient(model, LlmHttpOptions{}) {}

OpenRouterClient::OpenRouterClient(const std::string& model, const LlmHttpOptions& options)
    : HttpLlmClient(kSetUp, checked_model(model), options) {}

core::json OpenRouterClient::request_body(const std::string& prompt) const {
  core::json body = core::json::object();
  body["model"] = model();
  body["messages"] = llm_http::user_messages(prompt);
  body["max_tokens"] = kMaxTokens;
  return body;
}

std::vector<std::string> OpenRouterClient::request_headers(const std::string& key) const {
  return {"Authorization: Bearer " + key};
}

std::string OpenRouterClient::reply_text(const core::json& reply) const {
  // The answer is the message of the first choice.
  auto choices = reply.find("choices");
  // A missing, non-list or empty "choices" all end here, because front() below needs at least one
  // element.
  if (choices == reply.end() || !choices->is_array() || choices->empty()) {
    llm_http::bad_reply(kService, "has no choices");
  }
  const core::json& choice = choices->front();
  if (!choice.is_object()) llm_http::bad_reply(kService, "has a choice that is not a map");
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) llm_http::bad_reply(kService, "has no message");
  auto content = message->find("content");
  // A null or non-text content is refused, not read as an empty answer.
  if (content == message->end() || !content->is_string()) {
    llm_http::bad_reply(kService, "has a message without text content");
  }
  return content->get<std::string>();
}

}  // namespace tavren
