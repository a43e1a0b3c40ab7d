#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "http_stub.h"
#include "tavren/llm_anthropic.h"
#include "tavren/llm_openrouter.h"

namespace tavren {
namespace {

using core::json;
using testing::ClosedPort;
using testing::SeenRequest;
using testing::StubReply;
using testing::StubServer;

constexpr const char* kKey = "sk-test-4f9c2e1b7a";
constexpr long kMiB = 1L << 20;

// Sets (or unsets) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What differs between the two services, so one table of cases runs on both.
struct Service {
  const char* name;
  const char* key_variable;
  const char* url_variable;
  const char* url_path;  // appended to the stub's URL as the base URL
  std::function<std::unique_ptr<LlmClient>(const LlmHttpOptions&)> make;
  std::function<std::string(const std::string& text)> reply_with;  // a good reply carrying `text`
  const char* wrong_shape;                                         // a 200 reply without the text
  const char* public_host;                                         // host of the default base URL
};

std::string anthropic_reply(const std::string& text) {
  json block = json::object();
  block["type"] = "text";
  block["text"] = text;
  json reply = json::object();
  reply["id"] = "msg_1";
  reply["type"] = "message";
  reply["role"] = "assistant";
  reply["content"] = json::array({block});
  reply["stop_reason"] = "end_turn";
  return core::to_store(reply);
}

std::string openrouter_reply(const std::string& text) {
  json message = json::object();
  message["role"] = "assistant";
  message["content"] = text;
  json choice = json::object();
  choice["index"] = 0;
  choice["message"] = message;
  choice["finish_reason"] = "stop";
  json reply = json::object();
  reply["id"] = "gen-1";
  reply["choices"] = json::array({choice});
  return core::to_store(reply);
}

const Service kServices[] = {
    {"Anthropic", "ANTHROPIC_API_KEY", "TAVREN_ANTHROPIC_BASE_URL", "",
     [](const LlmHttpOptions& o) { return std::make_unique<AnthropicClient>("anthropic/claude-sonnet-4.5", o); },
     anthropic_reply, R"({"id":"msg_1","type":"message","content":[{"type":"tool_use","id":"t"}]})",
     "api.anthropic.com"},
    {"OpenRouter", "OPENROUTER_API_KEY", "TAVREN_OPENROUTER_BASE_URL", "/api/v1",
     [](const LlmHttpOptions& o) { return std::make_unique<OpenRouterClient>("anthropic/claude-sonnet-4.5", o); },
     openrouter_reply, R"({"id":"gen-1","choices":[{"message":{"role":"assistant","content":null}}]})",
     "openrouter.ai"},
};

// Limits that a stub which answers keeps on any machine, however loaded; a
// test that wants a time-out gets it from a stub that never answers.
constexpr LlmHttpOptions kAmpleLimits{std::chrono::seconds(30), std::chrono::seconds(120)};

// A client of `service` pointed at `stub`.
std::unique_ptr<LlmClient> client_for(const Service& service, const StubServer& stub,
                                      LlmHttpOptions options = kAmpleLimits) {
  ScopedEnv key(service.key_variable, kKey);
  ScopedEnv url(service.url_variable, stub.url() + service.url_path);
  return service.make(options);
}

const std::string kPrompt = "Statistical finding: \"builds\" slow down.\n\n- This commit touched 30 files — a lot.";

// The one request the stub saw, checked to be a JSON POST to `target` whose
// body asks one user message, kPrompt, and never carries the key.
SeenRequest the_post(const StubServer& stub, const char* target, json& body) {
  const std::vector<SeenRequest> seen = stub.requests();
  EXPECT_EQ(seen.size(), 1u);
  if (seen.empty()) return {};
  const SeenRequest& request = seen[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, target);
  EXPECT_EQ(request.headers.count("content-type") ? request.headers.at("content-type") : "", "application/json");
  EXPECT_EQ(request.body.find(kKey), std::string::npos);
  body = core::parse_json(request.body);
  EXPECT_EQ(body.at("messages").size(), 1u);
  EXPECT_EQ(body["messages"][0].at("role"), "user");
  EXPECT_EQ(body["messages"][0].at("content"), kPrompt);
  return request;
}

TEST(LlmClientTest, AnthropicRequestShapeAndReplyText) {
  json first = json::object();
  first["type"] = "text";
  first["text"] = "Builds take ";
  json other = json::object();
  other["type"] = "thinking";
  other["thinking"] = "not part of the answer";
  json second = json::object();
  second["type"] = "text";
  second["text"] = "longer after big changes.";
  json reply = json::object();
  reply["content"] = json::array({first, other, second});
  StubServer stub({200, core::to_store(reply)});

  const std::string text = client_for(kServices[0], stub)->generate(kPrompt);
  EXPECT_EQ(text, "Builds take longer after big changes.");

  json body;
  SeenRequest request = the_post(stub, "/v1/messages", body);
  EXPECT_EQ(request.headers["x-api-key"], kKey);
  EXPECT_EQ(request.headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(request.headers.count("authorization"), 0u);
  EXPECT_EQ(body.at("model"), "claude-sonnet-4-5");
  EXPECT_TRUE(body.at("max_tokens").is_number_integer());
}

TEST(LlmClientTest, OpenRouterRequestShapeAndReplyText) {
  StubServer stub({200, openrouter_reply("Builds take longer after big changes.")});

  const std::string text = client_for(kServices[1], stub)->generate(kPrompt);
  EXPECT_EQ(text, "Builds take longer after big changes.");

  json body;
  SeenRequest request = the_post(stub, "/api/v1/chat/completions", body);
  EXPECT_EQ(request.headers["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(request.headers.count("x-api-key"), 0u);
  EXPECT_EQ(body.at("model"), "anthropic/claude-sonnet-4.5");
}

TEST(LlmClientTest, ReplyOfExactlyOneMiBIsRead) {
  for (const Service& service : kServices) {
    std::string text;
    const size_t frame = service.reply_with("").size();
    text.assign(static_cast<size_t>(kMiB) - frame, 'a');
    StubServer stub({200, service.reply_with(text)});
    EXPECT_EQ(client_for(service, stub)->generate("p"), text) << service.name;
  }
}

struct FailureCase {
  const char* label;
  StubReply reply;
  const char* message_part;  // found in what()
};

// A stub that takes the request and never answers (it gives up only when the
// client hangs up).
constexpr std::chrono::milliseconds kNever = std::chrono::hours(1);

// The limit that ends a request to such a stub: far longer than connecting
// to a loopback address and sending a request take on a loaded machine, so
// the request has always reached the stub when the limit ends it.
constexpr std::chrono::milliseconds kShortLimit = std::chrono::seconds(3);

std::vector<FailureCase> failure_cases(const Service& service) {
  const std::string big(static_cast<size_t>(kMiB) + 1, 'x');
  return {
      {"server error", {500, R"({"error":{"type":"api_error","message":"Overloaded"}})"}, "HTTP 500: Overloaded"},
      {"server error without a JSON body", {502, "<html>bad gateway</html>"}, "HTTP 502"},
      {"key echoed by the service", {401, std::string(R"({"error":{"message":"invalid key )") + kKey + "\"}}"},
       "HTTP 401: invalid key [redacted]"},
      {"request refused", {400, R"({"error":{"message":"prompt is too long"}})"}, "HTTP 400: prompt is too long"},
      {"request time-out", {408, ""}, "HTTP 408"},
      {"error in a 200 reply", {200, std::string(R"({"error":{"code":429,"message":"slow down )") + kKey + "\"}}"},
       "answered with an error: slow down [redacted]"},
      {"body not JSON", {200, "not json"}, "reply: invalid JSON"},
      {"body not a map", {200, "[1,2]"}, "reply is not a JSON map"},
      {"no text in the reply", {200, service.wrong_shape}, "reply has"},
      {"oversized with a length", {200, big}, "reply is larger than 1 MiB"},
      {"oversized without a length", {200, big, true}, "reply is larger than 1 MiB"},
      {"gigabytes announced", {200, "", false, {}, {}, true}, "reply is larger than 1 MiB"},
      {"endless chunks", {200, "", true, {}, {}, true}, "reply is larger than 1 MiB"},
      {"service that never answers", {200, service.reply_with("never sent"), false, kNever}, "timed out"},
  };
}

// Every failure is one of the service: whatever went wrong would most likely
// go wrong again for the next request.
TEST(LlmClientTest, FailuresAreFailuresOfTheServiceWithoutTheKey) {
  for (const Service& service : kServices) {
    for (const FailureCase& c : failure_cases(service)) {
      StubServer stub(c.reply);
      // Only the stub that never answers meets a short limit.
      const bool never = c.reply.delay == kNever;
      const LlmHttpOptions limits = never ? LlmHttpOptions{kAmpleLimits.connect_timeout, kShortLimit} : kAmpleLimits;
      auto client = client_for(service, stub, limits);
      try {
        client->generate(kPrompt);
        ADD_FAILURE() << service.name << ", " << c.label << ": no error";
      } catch (const LlmServiceError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.message_part), std::string::npos) << service.name << ", " << c.label << ": " << what;
        EXPECT_EQ(what.rfind(service.name, 0), 0u) << what;
        EXPECT_EQ(what.find(kKey), std::string::npos) << service.name << ", " << c.label << ": " << what;
      }
      // A stub that answered had read the request first; one that never
      // answers may read it after the client has given up.
      EXPECT_EQ((never ? stub.requests_once(1) : stub.requests()).size(), 1u) << service.name << ", " << c.label;
    }
  }
}

// Any status outside 2xx fails the service, a redirect included, which is
// not followed: the key goes to the host the user was told of, or nowhere.
TEST(LlmClientTest, EveryStatusOutside2xxFailsAndNoRedirectIsFollowed) {
  for (const Service& service : kServices) {
    StubServer elsewhere({200, service.reply_with("from elsewhere")});
    for (const int status : {301, 302, 307, 308, 400, 401, 402, 403, 404, 408, 413, 422, 429, 500, 503}) {
      StubServer stub({status, R"({"error":{"message":"no"}})", false, {}, {"Location: " + elsewhere.url() + "/"}});
      try {
        client_for(service, stub)->generate(kPrompt);
        ADD_FAILURE() << service.name << ", " << status << ": no error";
      } catch (const LlmServiceError& e) {
        const std::string want = service.name + std::string(" answered HTTP ") + std::to_string(status) +
                                 (status < 400 ? " (a redirect, not followed)" : "") + ": no";
        EXPECT_EQ(e.what(), want);
      }
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << service.name;
  }
}

// A deadline on the steady clock ends a request still waiting, and none is
// sent once it has passed; without one the client's own limits hold. The
// output time, fixed here as SOURCE_DATE_EPOCH fixes it, plays no part.
TEST(LlmClientTest, ADeadlineOnTheSteadyClockEndsTheRequest) {
  const core::TimePoint fixed{std::chrono::seconds(1772443800)};
  core::set_clock([fixed] { return fixed; });
  for (const Service& service : kServices) {
    {
      StubServer stub({200, service.reply_with("never sent"), false, kNever});
      auto client = client_for(service, stub);
      const auto started = std::chrono::steady_clock::now();
      try {
        client->generate_until(kPrompt, core::steady_now() + kShortLimit);
        ADD_FAILURE() << service.name << ": no error";
      } catch (const LlmServiceError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
      }
      // Ended by the deadline, not by the client's limit of 120 s.
      EXPECT_LT(std::chrono::steady_clock::now() - started, kAmpleLimits.total_timeout / 2);
      EXPECT_EQ(stub.requests_once(1).size(), 1u);
    }
    StubServer stub({200, service.reply_with("Builds slow down.")});
    auto client = client_for(service, stub);
    const auto not_sent = [&](core::SteadyTime deadline) {
      try {
        client->generate_until(kPrompt, deadline);
        ADD_FAILURE() << service.name << ": no error";
      } catch (const LlmServiceError& e) {
        EXPECT_EQ(e.what(), std::string(service.name) + " request not sent: its time is up");
      }
    };
    not_sent(core::steady_now() - std::chrono::seconds(1));
    // Five minutes later on the steady clock, with the output time unmoved.
    const core::SteadyTime deadline = core::steady_now() + std::chrono::minutes(5);
    core::set_steady_clock([deadline] { return deadline; });
    not_sent(deadline);
    core::set_steady_clock(nullptr);
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_EQ(client->generate_until(kPrompt, core::steady_now() + std::chrono::minutes(5)), "Builds slow down.");
  }
  core::set_clock(nullptr);
}

TEST(LlmClientTest, NoServiceListening) {
  const ClosedPort closed;
  const std::string url = "http://" + closed.address();
  for (const Service& service : kServices) {
    ScopedEnv key(service.key_variable, kKey);
    ScopedEnv base(service.url_variable, url);
    auto client = service.make(kAmpleLimits);
    try {
      client->generate(kPrompt);
      ADD_FAILURE() << service.name << ": no error";
    } catch (const LlmServiceError& e) {
      EXPECT_NE(std::string(e.what()).find("request failed"), std::string::npos) << e.what();
    }
  }
}

// TLS is checked: a service with a certificate nobody vouches for gets no
// request, and so never sees the key.
TEST(LlmClientTest, UntrustedCertificateRefused) {
  for (const Service& service : kServices) {
    StubServer stub({200, service.reply_with("should not arrive")}, /*tls=*/true);
    auto client = client_for(service, stub);
    try {
      client->generate(kPrompt);
      ADD_FAILURE() << service.name << ": no error";
    } catch (const LlmServiceError& e) {
      EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(stub.requests().empty()) << service.name;
  }
}

TEST(LlmClientTest, ConstructionNeedsTheKey) {
  const std::optional<std::string> missing[] = {std::nullopt, std::string(""), std::string("sk-a\nX-Other: 1")};
  for (const Service& service : kServices) {
    for (const auto& value : missing) {
      ScopedEnv key(service.key_variable, value);
      ScopedEnv url(service.url_variable, std::nullopt);
      try {
        service.make({});
        ADD_FAILURE() << service.name << ": constructed without a usable key";
      } catch (const LlmServiceError& e) {
        EXPECT_NE(std::string(e.what()).find(service.key_variable), std::string::npos) << e.what();
        if (value && !value->empty()) {
          EXPECT_EQ(std::string(e.what()).find(*value), std::string::npos) << e.what();
        }
      }
    }
  }
}

TEST(LlmClientTest, BaseUrls) {
  const struct {
    const char* url;
    const char* host;  // what the user is told; null: refused
  } cases[] = {
      {"https://api.example.com", "api.example.com"},
      {"https://api.example.com/v9/", "api.example.com"},
      {"https://API.example.com:8443/v9", "api.example.com:8443"},
      {"http://127.0.0.1:9", "127.0.0.1:9"},
      {"http://127.200.3.4", "127.200.3.4"},
      {"http://localhost:9", "localhost:9"},
      {"http://LOCALHOST:9", "localhost:9"},
      {"http://[::1]:9", "[::1]:9"},
      {"http://api.example.com", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"http://10.0.0.1", nullptr},
      {"http://[::2]", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"file:///etc/passwd", nullptr},
      {"api.example.com", nullptr},
      {"https://user:secret@api.example.com", nullptr},
      {"https://api.example.com/?a=1", nullptr},
      {"https://api.example.com/#x", nullptr},
  };
  for (const Service& service : kServices) {
    ScopedEnv key(service.key_variable, kKey);
    {
      ScopedEnv url(service.url_variable, std::nullopt);
      EXPECT_EQ(service.make({})->host(), service.public_host);
    }
    for (const auto& c : cases) {
      ScopedEnv url(service.url_variable, c.url);
      const bool accepted = c.host != nullptr;
      try {
        auto client = service.make({});
        EXPECT_TRUE(accepted) << service.name << " accepted " << c.url;
        if (accepted) {
          EXPECT_EQ(client->host(), c.host) << c.url;
        }
        EXPECT_EQ(client->service(), service.name);
      } catch (const LlmServiceError& e) {
        EXPECT_FALSE(accepted) << service.name << " refused " << c.url << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(service.url_variable), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(LlmClientTest, AnthropicModelIds) {
  const struct {
    const char* model;
    const char* id;  // null: refused
  } cases[] = {
      {"anthropic/claude-sonnet-4.5", "claude-sonnet-4-5"},
      {"anthropic/claude-3.5-haiku", "claude-3-5-haiku"},
      {"claude-sonnet-4-5", "claude-sonnet-4-5"},
      {"openai/gpt-4o", nullptr},
      {"anthropic/", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    if (c.id != nullptr) {
      EXPECT_EQ(AnthropicClient::anthropic_model_id(c.model), c.id) << c.model;
    } else {
      EXPECT_THROW(AnthropicClient::anthropic_model_id(c.model), core::Error) << c.model;
    }
  }
  ScopedEnv key("OPENROUTER_API_KEY", kKey);
  EXPECT_THROW(OpenRouterClient(""), core::Error);
}

// The proxy settings libcurl would read, each unset unless a case sets it.
constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                           "no_proxy",    "NO_PROXY",    "http_proxy"};

struct ProxySettings {
  std::vector<std::unique_ptr<ScopedEnv>> set;
  explicit ProxySettings(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : kProxyVariables) {
      std::optional<std::string> value;
      for (const auto& [n, v] : values) {
        if (std::string(n) == name) value = v;
      }
      set.push_back(std::make_unique<ScopedEnv>(name, value));
    }
  }
};

// The proxy a client announces is the one its requests take: chosen from the
// environment as libcurl chooses, shown without credentials.
TEST(LlmClientTest, ProxyFromTheEnvironment) {
  const char* const kProxy = "http://user:secret@proxy.example:3128";
  const struct {
    std::initializer_list<std::pair<const char*, const char*>> env;
    const char* proxy;  // what the client says; null: construction refused
    const char* url = "https://api.example.com";
  } cases[] = {
      {{}, ""},
      {{{"HTTPS_PROXY", kProxy}}, "proxy.example:3128"},
      {{{"https_proxy", "Proxy.Example:8080"}}, "proxy.example:8080"},
      {{{"https_proxy", "lower.example"}, {"HTTPS_PROXY", kProxy}}, "lower.example"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", kProxy}}, "proxy.example:3128"},
      {{{"ALL_PROXY", "socks5h://socks.example:1080"}}, "socks.example:1080"},
      {{{"all_proxy", "all.example"}, {"HTTPS_PROXY", kProxy}}, "proxy.example:3128"},
      {{{"http_proxy", kProxy}}, ""},  // not for https
      {{{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "example.com"}}, ""},
      {{{"HTTPS_PROXY", kProxy}, {"NO_PROXY", ".EXAMPLE.com."}}, ""},
      {{{"HTTPS_PROXY", kProxy}, {"no_proxy", "other.org, api.example.com"}}, ""},
      {{{"HTTPS_PROXY", kProxy}, {"no_proxy", "other.org api.example.com"}}, ""},
      {{{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "*"}}, ""},
      {{{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "pi.example.com,example"}}, "proxy.example:3128"},
      {{{"HTTPS_PROXY", kProxy}, {"no_proxy", ""}, {"NO_PROXY", "example.com"}}, ""},
      {{{"HTTPS_PROXY", kProxy}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}}, "proxy.example:3128"},
      {{{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "::1"}}, "", "https://[::1]:8443"},
      {{{"HTTPS_PROXY", kProxy}}, "", "http://127.0.0.1:9"},  // plain http to a loopback: never proxied
      {{{"HTTPS_PROXY", "http://user:secret@"}}, nullptr},
      // The host as libcurl decodes it; user name and password that do not
      // decode (libcurl would connect straight to the service) are refused.
      {{{"HTTPS_PROXY", "http://us%40er:p%3A@Pro%78y.example:3128"}}, "proxy.example:3128"},
      {{{"https_proxy", "http://us%0aer:secret@127.0.0.1:1"}}, nullptr},
      {{{"HTTPS_PROXY", "http://user:sec%00ret@proxy.example:3128"}}, nullptr},
      {{{"ALL_PROXY", "socks5h://%0d@socks.example:1080"}}, nullptr},
  };
  for (const Service& service : kServices) {
    ScopedEnv key(service.key_variable, kKey);
    for (const auto& c : cases) {
      ProxySettings env(c.env);
      ScopedEnv url(service.url_variable, c.url);
      const std::string label = std::string(service.name) + " " + c.url + " case " +
                                std::to_string(&c - cases);
      try {
        auto client = service.make({});
        ASSERT_NE(c.proxy, nullptr) << label;
        EXPECT_EQ(client->proxy(), c.proxy) << label;
      } catch (const LlmServiceError& e) {
        EXPECT_EQ(c.proxy, nullptr) << label << ": " << e.what();
        const std::string what = e.what();
        EXPECT_EQ(what.rfind(c.env.begin()->first, 0), 0u) << what;
        EXPECT_EQ(what.find("secret"), std::string::npos) << what;
        EXPECT_EQ(what.find(c.env.begin()->second), std::string::npos) << what;
      }
    }
  }
}

// The request goes through the proxy chosen at construction, or through
// none, whatever the environment says by the time it is sent.
TEST(LlmClientTest, RequestsTakeTheAnnouncedProxyOnly) {
  const ClosedPort closed;  // an https service nobody listens at
  const std::string target = closed.address();
  for (const Service& service : kServices) {
    ScopedEnv key(service.key_variable, kKey);
    ScopedEnv url(service.url_variable, "https://" + target);
    for (const bool login : {false, true}) {
      StubServer proxy({403, ""});
      const std::string address = proxy.url().substr(std::string("http://").size());
      // A user name and password in the URL are sent decoded ("us@er", "p:w").
      const std::string setting = login ? "http://us%40er:p%3Aw@" + address : proxy.url();
      std::unique_ptr<LlmClient> client;
      {
        ProxySettings env({{"HTTPS_PROXY", setting.c_str()}});
        client = service.make(kAmpleLimits);
      }
      EXPECT_EQ(client->proxy(), address) << service.name;
      EXPECT_ANY_THROW(client->generate(kPrompt));
      const std::vector<SeenRequest> seen = proxy.requests();
      ASSERT_EQ(seen.size(), 1u) << service.name;
      EXPECT_EQ(seen[0].method, "CONNECT");
      EXPECT_EQ(seen[0].target, target);
      for (const auto& [name, value] : seen[0].headers) EXPECT_EQ(value.find(kKey), std::string::npos) << name;
      const auto auth = seen[0].headers.find("proxy-authorization");
      EXPECT_EQ(auth != seen[0].headers.end() ? auth->second : "(none)", login ? "Basic dXNAZXI6cDp3" : "(none)");
    }
    for (const char* exempt : {"127.0.0.1", "*"}) {
      StubServer proxy({403, ""});
      ProxySettings env({{"HTTPS_PROXY", proxy.url().c_str()}, {"NO_PROXY", exempt}});
      auto client = service.make(kAmpleLimits);
      EXPECT_EQ(client->proxy(), "") << service.name << " " << exempt;
      EXPECT_THROW(client->generate(kPrompt), LlmServiceError);
      EXPECT_TRUE(proxy.requests().empty()) << service.name << " " << exempt;
    }
    {
      StubServer proxy({403, ""});
      std::unique_ptr<LlmClient> client;
      {
        ProxySettings env({});
        client = service.make(kAmpleLimits);
      }
      ProxySettings later({{"HTTPS_PROXY", proxy.url().c_str()}});
      EXPECT_THROW(client->generate(kPrompt), LlmServiceError);
      EXPECT_TRUE(proxy.requests().empty()) << service.name;
    }
  }
}

}  // namespace
}  // namespace tavren
