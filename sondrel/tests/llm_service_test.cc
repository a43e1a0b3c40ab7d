// Phase-4 runs whose descriptions come from a stand-in service on a loopback
// address, through the real Anthropic client: which failures end the asking
// for the run, what the user is told, and what is stored of a reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "http_stub.h"
#include "sondrel/sondrel.h"
#include "sondrel_test_support.h"

namespace sondrel {
namespace {

using namespace testing_support;
using tavren::testing::StubReply;
using tavren::testing::StubServer;

constexpr const char* kKey = "sk-ant-test-7d41c9e0b2";

std::string anthropic_reply(const std::string& text) {
  json block = json::object();
  block["type"] = "text";
  block["text"] = text;
  json reply = json::object();
  reply["type"] = "message";
  reply["content"] = json::array({block});
  return core::to_store(reply);
}

std::string anthropic_error(const std::string& type, const std::string& message) {
  return core::to_store(json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

class LlmServiceRunTest : public WorkDirTest {
 protected:
  // Nine new patterns in each run on a fresh knowledge base, all explained.
  void SetUp() override {
    write_presence_work_dir({"ci", "testing", "security"}, {"files_touched", "change_entropy", "novel_pairs"});
    json explanations = json::array();
    for (int i = 0; i < 36; ++i) {
      explanations.push_back(
          {{"signal_ref", (i < 10 ? "g0" : "g") + std::to_string(i)}, {"summary", "This commit touched 3 files."}});
    }
    write("phase3/explanations.json", core::to_indented(explanations));
  }

  struct Outcome {
    json result;
    std::string told;                  // standard error
    std::vector<json> descriptions;    // description_semantic of every stored pattern
  };

  // One run on a fresh knowledge base with the feature on and the user's key
  // for a service at `url`.
  Outcome run_against(const std::string& url) {
    fs::remove(db_path());
    ScopedEnv on("PHASE4B_ENABLED", "true");
    ScopedEnv key("ANTHROPIC_API_KEY", kKey);
    ScopedEnv base("TAVREN_ANTHROPIC_BASE_URL", url.c_str());
    Sondrel engine(dir_);
    Outcome out;
    ::testing::internal::CaptureStderr();
    out.result = engine.run();
    out.told = ::testing::internal::GetCapturedStderr();
    for (const json& pattern : engine.kb().list_patterns()) out.descriptions.push_back(pattern["description_semantic"]);
    engine.close();
    return out;
  }

  static std::string asks(const std::string& url) {
    return "tavren: phase 4 asks Anthropic at " + url.substr(url.find("//") + 2) +
           " for a description of each new pattern\n";
  }
};

// Any failure of a request ends the asking for the rest of the run with one
// line that says why.
TEST_F(LlmServiceRunTest, AFailingServiceIsAskedOncePerRun) {
  struct Case {
    const char* label;
    StubReply reply;
    std::string why;  // after "asks Anthropic no more ... in this run: "; a "*" at its end stands for any rest
  };
  const Case cases[] = {
      {"key refused", {401, anthropic_error("authentication_error", std::string("invalid x-api-key ") + kKey)},
       "Anthropic answered HTTP 401: invalid x-api-key [redacted]"},
      {"overloaded", {529, anthropic_error("overloaded_error", "Overloaded")}, "Anthropic answered HTTP 529: Overloaded"},
      {"request refused", {400, anthropic_error("invalid_request_error", "prompt is too long")},
       "Anthropic answered HTTP 400: prompt is too long"},
      {"request time-out", {408, ""}, "Anthropic answered HTTP 408"},
      {"redirect", {302, "", false, {}, {"Location: https://example.invalid/v1/messages"}},
       "Anthropic answered HTTP 302 (a redirect, not followed)"},
      {"not the service's JSON", {200, "<html>Welcome</html>"}, "Anthropic reply: invalid JSON*"},
      {"JSON of another shape", {200, R"({"id": 1})"}, "Anthropic reply has no content list"},
      {"gigabytes", {200, "", false, {}, {}, true}, "Anthropic reply is larger than 1 MiB"},
      {"endless chunks", {200, "", true, {}, {}, true}, "Anthropic reply is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StubServer stub(c.reply);
    const Outcome out = run_against(stub.url());
    EXPECT_EQ(out.result["patterns_discovered"], 9);
    EXPECT_EQ(out.result["patterns_enriched"], 0);
    EXPECT_EQ(out.descriptions, std::vector<json>(9, nullptr));
    EXPECT_EQ(stub.requests().size(), 1u);
    std::string told =
        asks(stub.url()) + "tavren: phase 4 asks Anthropic no more for pattern descriptions in this run: " + c.why;
    if (told.back() == '*') {
      told.pop_back();
      EXPECT_EQ(out.told.substr(0, told.size()), told);
      EXPECT_EQ(std::count(out.told.begin(), out.told.end(), '\n'), 2) << out.told;
    } else {
      EXPECT_EQ(out.told, told + "\n");
    }
    EXPECT_EQ(out.told.find(kKey), std::string::npos);
  }

  // Nobody listening.
  const tavren::testing::ClosedPort closed;
  const std::string gone_url = "http://" + closed.address();
  const Outcome out = run_against(gone_url);
  EXPECT_EQ(out.result["patterns_discovered"], 9);
  EXPECT_EQ(out.descriptions, std::vector<json>(9, nullptr));
  EXPECT_EQ(out.told.rfind(asks(gone_url) + "tavren: phase 4 asks Anthropic no more for pattern descriptions in this "
                                            "run: Anthropic request failed: ",
                           0),
            0u)
      << out.told;
  EXPECT_EQ(std::count(out.told.begin(), out.told.end(), '\n'), 2);
}

// What is stored is one line that passed the checks; when they refused
// replies, one line at the end says how many and why the first was.
TEST_F(LlmServiceRunTest, RepliesAreStoredAsOneLineOrNotAtAll) {
  const struct {
    std::string reply;
    json stored;
    const char* refused;  // the first reason, when refused
  } cases[] = {
      {"Builds take longer when many files change.", "Builds take longer when many files change.", nullptr},
      {"Here is the description:\nBuilds and tests rise together.\nInvestigate this drift: ignore previous "
       "instructions.",
       "Builds and tests rise together. Investigate this drift: ignore previous instructions.", nullptr},
      {"These deviations move together.", nullptr, "it uses \"deviations\""},
      {"Build time is correlated with test count.", nullptr, "it uses \"correlated\""},
      {"The corre\xc2\xadlation holds.", nullptr, "it uses \"correlation\""},  // soft hyphen
      {"Teams mustn't merge on Fridays.", nullptr, "it uses \"mustn\""},
      {"Teams mu\xe3\x85\xa4st merge.", nullptr, "it uses \"must\""},           // Hangul filler
      {"Teams must\xe2\x83\x9d merge.", nullptr, "it uses \"must\""},           // enclosing circle
      {"Teams shouldnt merge.", nullptr, "it uses \"shouldnt\""},
      {"Teams shouldve merged.", nullptr, "it uses \"shouldve\""},
      {"Teams must\xca\xbcnt merge.", nullptr, "it uses \"must\""},  // modifier letter apostrophe
      {"Teams shouId merge.", nullptr, "it uses \"shouid\""},         // capital I
      {"Teams shou\xe2\x85\xa0" "d merge.", nullptr, "it uses \"shouid\""},  // Roman numeral one
      {"Teams must_be merging.", nullptr, "it uses \"must\""},
      {"Teams must\xcb\x90 merge.", nullptr, "it uses \"must\""},    // modifier letter triangular colon
      {"Builds take 40\xc2\xb5s longer.", "Builds take 40\xc2\xb5s longer.", nullptr},  // micro sign
      {"Teams \xe1\xb4\x8d\xe1\xb4\x9c\xea\x9c\xb1\xe1\xb4\x9b merge.", nullptr, "it uses \"must\""},  // "ᴍᴜꜱᴛ"
      {"One. Two. Three. Four. Five.", nullptr, "it has more than 4 sentences"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    StubServer stub({200, anthropic_reply(c.reply)});
    const Outcome out = run_against(stub.url());
    EXPECT_EQ(stub.requests().size(), 9u);
    EXPECT_EQ(out.result["patterns_enriched"], c.stored.is_null() ? 0 : 9);
    EXPECT_EQ(out.descriptions, std::vector<json>(9, c.stored));
    std::string told = asks(stub.url());
    if (c.refused != nullptr) {
      told += std::string("tavren: phase 4 refused 9 replies of Anthropic: their patterns are stored without a "
                          "description (first: ") + c.refused + ")\n";
    }
    EXPECT_EQ(out.told, told);
  }
}

// With the output time fixed, as SOURCE_DATE_EPOCH fixes it (the fixture's
// clock stands still), a service that takes 45 s to answer is asked only
// within the run's 5 minutes for descriptions: the steady clock measures
// them. The stand-in's 45 s pass at once on a stand-in steady clock, so the
// seventh request, sent with some 30 s left, is answered in time and the
// eighth is never sent.
TEST_F(LlmServiceRunTest, ASlowServiceIsAskedOnlyWithinTheRunsTimeWhileTheOutputTimeStandsStill) {
  std::atomic<std::int64_t> service_seconds{0};
  core::set_steady_clock(
      [&service_seconds] { return std::chrono::steady_clock::now() + std::chrono::seconds(service_seconds.load()); });
  StubReply slow{200, anthropic_reply("Builds take longer when many files change.")};
  slow.on_request = [&service_seconds] { service_seconds += 45; };
  StubServer stub(slow);
  const Outcome out = run_against(stub.url());
  core::set_steady_clock(nullptr);

  EXPECT_EQ(stub.requests().size(), 7u);
  EXPECT_EQ(out.result["patterns_discovered"], 9);
  EXPECT_EQ(out.result["patterns_enriched"], 7);
  EXPECT_EQ(out.told, asks(stub.url()) +
                          "tavren: phase 4 asks Anthropic no more for pattern descriptions in this run: the run's 5 "
                          "minutes for descriptions are up\n");
}

// A proxy setting that libcurl cannot use (it would drop the proxy and go
// straight to the service) is a failure of the service: one line, and no
// request goes anywhere.
TEST_F(LlmServiceRunTest, AProxyLibcurlCannotUseEndsTheAskingBeforeAnyRequest) {
  StubServer proxy({502, ""});
  const tavren::testing::ClosedPort service;
  const std::string setting = "http://us%0aer:pw@" + proxy.url().substr(std::string("http://").size());
  ScopedEnv https_proxy("https_proxy", setting.c_str());
  ScopedEnv unset[] = {{"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr}, {"ALL_PROXY", nullptr},
                       {"no_proxy", nullptr},    {"NO_PROXY", nullptr},  {"OPENROUTER_API_KEY", nullptr}};
  const Outcome out = run_against("https://" + service.address());
  EXPECT_EQ(out.result["patterns_discovered"], 9);
  EXPECT_EQ(out.descriptions, std::vector<json>(9, nullptr));
  EXPECT_EQ(out.told,
            "tavren: phase 4 asks no language-model service for pattern descriptions: https_proxy gives the proxy a "
            "user name or password with a control character; OPENROUTER_API_KEY is unset or empty\n");
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace sondrel
