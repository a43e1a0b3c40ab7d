#include "tavren/llm_anthropic.h"

#include "core/errors.h"
#include "core/json.h"
#include "llm_http.h"

namespace tavren {

namespace {

constexpr const char* kService = "Anthropic";
constexpr const char* kApiVersion = "2023-06-01";
// A one-sentence description needs far less; the cap only bounds the cost.
constexpr int kMaxTokens = 1024;

constexpr HttpLlmClient::Service kSetUp{kService, "ANTHROPIC_API_KEY", kAnthropicBaseUrlSetting,
                                        "https://api.anthropic.com", "/v1/messages"};

}  // namespace

AnthropicClient::AnthropicClient(const std::string& model) : AnthropicClient(model, LlmHttpOptions{}) {}

AnthropicClient::AnthropicClient(const std::string& model, const LlmHttpOptions& options)
    : HttpLlmClient(kSetUp, anthropic_model_id(model), options) {}

std::string AnthropicClient::anthropic_model_id(const std::string& model) {
  constexpr std::string_view kPrefix = "anthropic/";
  std::string id = model.starts_with(kPrefix) ? model.substr(kPrefix.size()) : model;
  // Another maker's model is OpenRouter's to serve; failing here lets the
  // caller fall back to it.
  if (id.empty() || id.find('/') != std::string::npos) {
    throw core::Error("model '" + model + "' is not an Anthropic model");
  }
  for (char& c : id) {
    if (c == '.') c = '-';
  }
  return id;
}

core::json AnthropicClient::request_body(const std::string& prompt) const {
  core::json body = core::json::object();
  body["model"] = model();
  body["max_tokens"] = kMaxTokens;
  body["messages"] = llm_http::user_messages(prompt);
  return body;
}

std::vector<std::string> AnthropicClient::request_headers(const std::string& key) const {
  return {"x-api-key: " + key, std::string("anthropic-version: ") + kApiVersion};
}

std::string AnthropicClient::reply_text(const core::json& reply) const {
  // The reply's "content" is a list of blocks; the answer is the text of its
  // text blocks in order (other kinds, such as tool calls, are not asked for).
  auto content = reply.find("content");
  if (content == reply.end() || !content->is_array()) llm_http::bad_reply(kService, "has no content list");
  std::string text;
  bool any = false;
  for (const core::json& block : *content) {
    if (!block.is_object()) llm_http::bad_reply(kService, "has a content block that is not a map");
    auto type = block.find("type");
    if (type == block.end() || *type != "text") continue;
    auto part = block.find("text");
    if (part == block.end() || !part->is_string()) llm_http::bad_reply(kService, "has a text block without text");
    text += part->get_ref<const std::string&>();
    any = true;
  }
  if (!any) llm_http::bad_reply(kService, "has no text block");
  return text;
}

}  // namespace tavren
