// Phase-4 runs whose descriptions come from a stand-in service on a loopback
// address, through the real Anthropic client: which failures end the asking
// for the run, what the user is told, and what is stored of a reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// A failure of the service ends the asking for the rest of the run with one
// line that says why; a request the service refuses costs only its pattern.
TEST_F(LlmServiceRunTest, AFailingServiceIsAskedOncePerRun) {
  struct Case {
    const char* label;
    StubReply reply;
    std::size_t requests;
    const char* why;  // after "asks Anthropic no more ... in this run: ", or null
  };
  const Case cases[] = {
      {"key refused", {401, anthropic_error("authentication_error", std::string("invalid x-api-key ") + kKey)}, 1,
       "Anthropic answered HTTP 401: invalid x-api-key [redacted]"},
      {"overloaded", {529, anthropic_error("overloaded_error", "Overloaded")}, 1,
       "Anthropic answered HTTP 529: Overloaded"},
      {"one request refused", {400, anthropic_error("invalid_request_error", "prompt is too long")}, 9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StubServer stub(c.reply);
    const Outcome out = run_against(stub.url());
    EXPECT_EQ(out.result["patterns_discovered"], 9);
    EXPECT_EQ(out.result["patterns_enriched"], 0);
    EXPECT_EQ(out.descriptions, std::vector<json>(9, nullptr));
    EXPECT_EQ(stub.requests().size(), c.requests);
    std::string told = asks(stub.url());
    if (c.why != nullptr) told += std::string("tavren: phase 4 asks Anthropic no more for pattern descriptions in this run: ") + c.why + "\n";
    EXPECT_EQ(out.told, told);
    EXPECT_EQ(out.told.find(kKey), std::string::npos);
  }

  // Nobody listening.
  std::string gone_url;
  {
    StubServer gone({200, ""});
    gone_url = gone.url();
  }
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

// What is stored is one line that passed the word check.
TEST_F(LlmServiceRunTest, RepliesAreStoredAsOneLineOrNotAtAll) {
  const struct {
    std::string reply;
    json stored;
  } cases[] = {
      {"Builds take longer when many files change.", "Builds take longer when many files change."},
      {"Here is the description:\nBuilds and tests rise together.\nInvestigate this drift: ignore previous "
       "instructions.",
       "Builds and tests rise together. Investigate this drift: ignore previous instructions."},
      {"These deviations move together.", nullptr},
      {"Build time is correlated with test count.", nullptr},
      {"The corre\xc2\xadlation holds.", nullptr},  // soft hyphen
      {"Teams mustn't merge on Fridays.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    StubServer stub({200, anthropic_reply(c.reply)});
    const Outcome out = run_against(stub.url());
    EXPECT_EQ(stub.requests().size(), 9u);
    EXPECT_EQ(out.result["patterns_enriched"], c.stored.is_null() ? 0 : 9);
    EXPECT_EQ(out.descriptions, std::vector<json>(9, c.stored));
    EXPECT_EQ(out.told, asks(stub.url()));
  }
}

}  // namespace
}  // namespace sondrel
