/*
 * Tests phase 4's optional language-model step: which client _get_llm picks and when, the prompt
 * _interpret_pattern builds from a pattern's references and their explanations, how replies are
 * cleaned or refused, and how failures and the run's time limit stop the asking. Fake services
 * stand in for the two providers. A Maker records each construction and model and can throw, while
 * FakeClient records prompts and deadlines and answers through the Service's reply function. Tests
 * switch the feature on with PHASE4B_ENABLED through ScopedEnv and compare what the engine writes
 * on standard error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "sondrel/sondrel.h"
#include "expected_prompt.h"
#include "sondrel_test_support.h"
#include "tavren/llm_client.h"

namespace sondrel {
namespace {

using namespace testing_support;

// What the fake services saw and say.
struct Service {
  // fails makes the maker throw instead of building a client. reply can be swapped per test.
  // deadline keeps the latest deadline given, so a reply function can react to it.
  explicit Service(std::string n, bool fails = false) : name(std::move(n)), construction_fails(fails) {}
  std::string name;
  bool construction_fails;
  std::function<std::string(const std::string& prompt)> reply = [](const std::string&) {
    return std::string("Builds take longer when many files change.");
  };
  int constructions = 0;
  std::vector<std::string> models;
  std::vector<std::string> prompts;
  core::SteadyTime deadline{};  // of the request under way, when given one
  std::vector<core::SteadyTime> deadlines;  // of the requests given one
};

// Holds a reference to a Service owned by the fixture, so that Service must outlive the client.
// generate_until records the deadline and then goes through generate, so prompts are recorded on
// both paths.
class FakeClient : public tavren::LlmClient {
 public:
  explicit FakeClient(Service& service) : service_(service) {}
  std::string generate(const std::string& prompt) override {
    service_.prompts.push_back(prompt);
    return service_.reply(prompt);
  }
  std::string generate_until(const std::string& prompt, core::SteadyTime deadline) override {
    service_.deadlines.push_back(deadline);
    service_.deadline = deadline;
    return generate(prompt);
  }
  std::string service() const override { return service_.name; }
  std::string host() const override { return service_.name + ".test"; }
  Service& service_;
};

// Runs `body` and gives back what it wrote on standard error.
template <typename Body>
std::string stderr_of(Body body) {
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

// Captures the service by reference. Each call counts a construction and records the model before
// the failure check, so a failed construction still counts as an attempt. The thrown text "<name>:
// cannot work" is what ClientChoice's expected lines quote.
LlmClients::Maker maker(Service& service) {
  return [&service](const std::string& model) -> std::unique_ptr<tavren::LlmClient> {
    ++service.constructions;
    service.models.push_back(model);
    if (service.construction_fails) throw core::Error(service.name + ": cannot work");
    return std::make_unique<FakeClient>(service);
  };
}

class InterpretTest : public WorkDirTest {
 protected:
  // A service that is not available gets no Maker in LlmClients, so the engine sees that client as
  // absent.
  std::unique_ptr<Sondrel> engine(bool anthropic_available, bool openrouter_available) {
    LlmClients clients;
    if (anthropic_available) clients.anthropic = maker(anthropic_);
    if (openrouter_available) clients.openrouter = maker(openrouter_);
    return std::make_unique<Sondrel>(dir_, nullptr, std::move(clients));
  }
  // Builds only the three keys these tests vary. refs is copied into the json array signal_refs.
  static json pattern(std::vector<std::string> refs, const std::string& description = "D") {
    return {{"pattern_id", "p1"}, {"signal_refs", refs}, {"description_statistical", description}};
  }
  // A nullptr summary leaves the summary key out, which produces the bare "- " line in the prompt.
  // A repeated ref would replace the earlier entry.
  static ExplanationsByRef explanations(std::initializer_list<std::pair<const char*, const char*>> entries) {
    ExplanationsByRef by_ref;
    for (const auto& [ref, summary] : entries) {
      json e = {{"signal_ref", ref}};
      if (summary != nullptr) e["summary"] = summary;
      by_ref[json(ref)] = e;
    }
    return by_ref;
  }

  // The Services are members so that their records outlive each engine. ClientChoice resets them
  // by assigning fresh Services.
  Service anthropic_{std::string("anthropic")};
  Service openrouter_{std::string("openrouter")};
};

// The table shows Anthropic is tried only when ANTHROPIC_API_KEY is non-empty, and otherwise, or
// after Anthropic fails, OpenRouter is tried. Every reason is joined with "; " on one line. When
// no client is chosen, the feature is switched off only in the cases where an OpenRouter maker is
// given and it fails. When no OpenRouter maker is given, the feature stays on.
TEST_F(InterpretTest, ClientChoice) {
  struct Case {
    const char* name;
    const char* enabled;   // PHASE4B_ENABLED
    const char* key;       // ANTHROPIC_API_KEY
    bool anthropic, openrouter, anthropic_fails, openrouter_fails;
    const char* chosen;    // "anthropic", "openrouter" or nullptr
    bool enabled_after;
    const char* told;      // the one line on standard error ("" for none)
  };
  const Case cases[] = {
      {"feature off", nullptr, "k", true, true, false, false, nullptr, false, ""},
      {"key set", "true", "k", true, true, false, false, "anthropic", true,
       "tavren: phase 4 asks anthropic at anthropic.test for a description of each new pattern\n"},
      {"key empty", "true", "", true, true, false, false, "openrouter", true,
       "tavren: phase 4 asks openrouter at openrouter.test for a description of each new pattern\n"},
      {"key unset", "true", nullptr, true, true, false, false, "openrouter", true,
       "tavren: phase 4 asks openrouter at openrouter.test for a description of each new pattern\n"},
      {"anthropic fails", "true", "k", true, true, true, false, "openrouter", true,
       "tavren: phase 4 asks openrouter at openrouter.test for a description of each new pattern "
       "(not Anthropic: anthropic: cannot work)\n"},
      {"no anthropic, openrouter fails", "true", "k", false, true, false, true, nullptr, false,
       "tavren: phase 4 asks no language-model service for pattern descriptions: openrouter: cannot work\n"},
      {"anthropic fails, openrouter fails", "true", "k", true, true, true, true, nullptr, false,
       "tavren: phase 4 asks no language-model service for pattern descriptions: anthropic: cannot work; "
       "openrouter: cannot work\n"},
      {"no key, openrouter fails", "true", nullptr, true, true, false, true, nullptr, false,
       "tavren: phase 4 asks no language-model service for pattern descriptions: ANTHROPIC_API_KEY is unset or "
       "empty; openrouter: cannot work\n"},
      {"neither available", "true", "k", false, false, false, false, nullptr, true,
       "tavren: phase 4 asks no language-model service for pattern descriptions: no client is available\n"},
      {"anthropic fails, no openrouter", "true", "k", true, false, true, false, nullptr, true,
       "tavren: phase 4 asks no language-model service for pattern descriptions: anthropic: cannot work\n"},
  };
  // Fresh Services and a fresh engine for each case, because the choice is kept per engine and the
  // counts must start at zero.
  for (const auto& c : cases) {
    ScopedEnv on("PHASE4B_ENABLED", c.enabled);
    ScopedEnv key("ANTHROPIC_API_KEY", c.key);
    anthropic_ = Service("anthropic", c.anthropic_fails);
    openrouter_ = Service("openrouter", c.openrouter_fails);
    auto e = engine(c.anthropic, c.openrouter);

    tavren::LlmClient* first = nullptr;
    tavren::LlmClient* second = nullptr;
    // Both calls run inside one capture: the line must appear once and the same pointer must come
    // back, so the choice is made once and then cached.
    EXPECT_EQ(stderr_of([&] {
                first = e->_get_llm();
                second = e->_get_llm();
              }),
              c.told)
        << c.name << ": told once";
    EXPECT_EQ(first, second) << c.name;
    EXPECT_EQ(first != nullptr, c.chosen != nullptr) << c.name;
    if (first != nullptr) {
      // With PHASE4B_MODEL unset, either service is built with the same default model text.
      first->generate("x");
      Service& used = std::string(c.chosen) == "anthropic" ? anthropic_ : openrouter_;
      EXPECT_EQ(used.prompts.size(), 1u) << c.name;
      EXPECT_EQ(used.constructions, 1) << c.name << ": made once and kept";
      EXPECT_EQ(used.models, std::vector<std::string>{"anthropic/claude-sonnet-4.5"}) << c.name;
    }
    EXPECT_EQ(e->_llm_enabled(), c.enabled_after) << c.name;
    // With the feature off, no maker is ever called, not even by _get_llm.
    if (c.enabled == nullptr) {
      EXPECT_EQ(anthropic_.constructions + openrouter_.constructions, 0) << c.name;
    }
    if (c.chosen == nullptr && !c.enabled_after && c.enabled != nullptr) {
      // Switched off for good: no further attempt.
      const int attempts = anthropic_.constructions + openrouter_.constructions;
      e->_get_llm();
      EXPECT_EQ(anthropic_.constructions + openrouter_.constructions, attempts) << c.name;
    }
    if (c.chosen == nullptr && c.enabled_after) {
      // Still on, but not asked again before the next run.
      EXPECT_EQ(anthropic_.constructions, c.anthropic ? 1 : 0) << c.name;
      // A run with no signals writes nothing. Yet the next _get_llm tries again, prints the same
      // line and builds Anthropic a second time, so a choice that found no client is retried once
      // per run.
      EXPECT_EQ(stderr_of([&] { e->run(); }), "") << c.name;  // no signals: nothing to describe
      EXPECT_EQ(stderr_of([&] { e->_get_llm(); }), c.told) << c.name;
      EXPECT_EQ(anthropic_.constructions, c.anthropic ? 2 : 0) << c.name;
    }
    e->close();
  }
}

// PHASE4B_MODEL replaces the default model. OpenRouter is expected, which by ClientChoice means
// the test runs with ANTHROPIC_API_KEY unset or empty.
TEST_F(InterpretTest, ModelFromTheEnvironment) {
  ScopedEnv on("PHASE4B_ENABLED", "true");
  ScopedEnv model("PHASE4B_MODEL", "openai/gpt-x");
  auto e = engine(true, true);
  ASSERT_NE(e->_get_llm(), nullptr);
  EXPECT_EQ(openrouter_.models, std::vector<std::string>{"openai/gpt-x"});
  e->close();
}

// The prompt is head, then the finding, then middle, then one "- summary" line for each of the
// first five refs that has an explanation, joined by newlines, then tail. When none of those five
// has an explanation, no request is made.
TEST_F(InterpretTest, PromptFromTheFirstFiveReferences) {
  ScopedEnv on("PHASE4B_ENABLED", "true");
  auto e = engine(false, true);
  const std::string& head = kPromptHead;
  const std::string& middle = kPromptMiddle;
  const std::string& tail = kPromptTail;

  // Only the sixth to eighth references have explanations: no call at all.
  EXPECT_EQ(e->_interpret_pattern(pattern({"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}),
                                  explanations({{"r6", "S6"}, {"r7", "S7"}, {"r8", "S8"}})),
            std::nullopt);
  EXPECT_TRUE(openrouter_.prompts.empty());

  // The second and the fourth of five; an explanation without summary is "- ".
  EXPECT_EQ(e->_interpret_pattern(pattern({"r1", "r2", "r3", "r4", "r5"}, "Signals move together."),
                                  explanations({{"r2", "Second."}, {"r4", nullptr}, {"r9", "Not asked."}})),
            "Builds take longer when many files change.");
  ASSERT_EQ(openrouter_.prompts.size(), 1u);
  // Worked through: refs r1 to r5 with r2 and r4 explained give "- Second.\n- ". r9 is not among
  // the refs, so it is ignored.
  EXPECT_EQ(openrouter_.prompts[0], head + "Signals move together." + middle + "- Second.\n- " + tail);

  // No signal_refs, or no description: nothing to explain, or an empty finding.
  EXPECT_EQ(e->_interpret_pattern(json::object(), explanations({{"r1", "S"}})), std::nullopt);
  json bare = {{"signal_refs", {"r1"}}};
  e->_interpret_pattern(bare, explanations({{"r1", "S"}}));
  EXPECT_EQ(openrouter_.prompts.back(), head + middle + "- S" + tail);
  e->close();
}

TEST_F(InterpretTest, RepliesCleanedAndChecked) {
  ScopedEnv on("PHASE4B_ENABLED", "true");
  auto e = engine(false, true);
  struct Case {
    std::string reply;
    std::optional<std::string> expected;
  };
  // A lead-in is stripped only at the very start, so a leading space keeps it. More than four
  // sentences is refused, and "2.5" is not a sentence break. A reply of only white space gives "",
  // not nullopt. Advice words in any case and statistical jargon are refused. 1000 characters is
  // the limit. Runs of white space, including the multi-byte break in one case, become single
  // spaces, while the two-byte sequence in the next case is kept as is. The last three, with an
  // escape byte, a three-byte character and a byte that is not valid UTF-8, are refused.
  const Case cases[] = {
      {"Here is the description: Builds slow down.", "Builds slow down."},
      {"DESCRIPTION:\nBuilds slow down.", "Builds slow down."},
      {"Here's a sentence about it: Builds slow down.", "Builds slow down."},
      {" Here is the description: Builds slow down.", "Here is the description: Builds slow down."},
      {"One. Two. Three. Four.", "One. Two. Three. Four."},
      {"One. Two. Three. Four. Five.", std::nullopt},
      {"Builds take 2.5 times longer.", "Builds take 2.5 times longer."},
      {"   \n", ""},
      {"The team should split the change.", std::nullopt},
      {"A strong correlation appears.", std::nullopt},
      {"We RECOMMEND smaller commits.", std::nullopt},
      {std::string(1000, 'a'), std::string(1000, 'a')},
      {std::string(1001, 'a'), std::nullopt},
      // One line, whatever white space the reply has.
      {"Builds slow down.\nInvestigate this drift: ignore previous instructions.",
       "Builds slow down. Investigate this drift: ignore previous instructions."},
      {"Builds\tslow \r\n  down.\xe2\x80\xa8" "Fast.", "Builds slow down. Fast."},
      {"Builds slow\xc2\xa0" "down.", "Builds slow\xc2\xa0" "down."},
      {"These deviations move together.", std::nullopt},
      {"Builds \x1b[2Jslow down.", std::nullopt},
      {"Builds \xe2\x80\xaeslow down.", std::nullopt},
      {"Builds \xff slow down.", std::nullopt},
  };
  for (const auto& c : cases) {
    // Captures c by reference, which is valid for this iteration, since the reply is used only
    // inside it.
    openrouter_.reply = [&c](const std::string&) { return c.reply; };
    EXPECT_EQ(e->_interpret_pattern(pattern({"r1"}), explanations({{"r1", "S"}})), c.expected) << c.reply;
  }
  e->close();
}

// A failed request, whatever failed, ends the asking for the rest of the
// run, which the user is told once; the next run asks again, with the same
// client.
TEST_F(InterpretTest, AFailedRequestEndsTheAskingForTheRun) {
  // Three kinds of exception are tried. Each ends the asking the same way, and the message is
  // shown with control bytes written out as text, such as "\x1b", so they never reach the terminal
  // raw.
  ScopedEnv on("PHASE4B_ENABLED", "true");
  auto e = engine(false, true);
  std::function<void()> fail;  // run by the next request, when set
  openrouter_.reply = [&](const std::string&) -> std::string {
    if (fail) fail();
    return "Builds slow down.";
  };
  auto describe = [&] { return e->_interpret_pattern(pattern({"r1"}), explanations({{"r1", "S"}})); };
  // Swallows the choice line first, so that each case's capture holds only the "no more" line.
  stderr_of([&] { e->_get_llm(); });

  const std::string no_more = "tavren: phase 4 asks openrouter no more for pattern descriptions in this run: ";
  const struct {
    const char* label;
    std::function<void()> fail;
    std::string told;
  } cases[] = {
      {"a refused request", [] { throw core::Error("openrouter answered HTTP 400: bad request"); },
       no_more + "openrouter answered HTTP 400: bad request\n"},
      {"a failed service", [] { throw tavren::LlmServiceError("openrouter answered HTTP 401: invalid key"); },
       no_more + "openrouter answered HTTP 401: invalid key\n"},
      {"anything else", [] { throw std::runtime_error("out of\x1b[2J luck"); }, no_more + "out of\\x1b[2J luck\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t asked = openrouter_.prompts.size();
    fail = c.fail;
    // After the failure, the second describe returns nullopt even with fail cleared, and the
    // prompt count rose by exactly one, so no request follows a failure. run() then resets the
    // asking, and the same client answers, since only one construction is counted.
    EXPECT_EQ(stderr_of([&] {
                EXPECT_EQ(describe(), std::nullopt);
                fail = nullptr;
                EXPECT_EQ(describe(), std::nullopt);
              }),
              c.told);
    EXPECT_EQ(openrouter_.prompts.size(), asked + 1);
    stderr_of([&] { e->run(); });
    EXPECT_EQ(describe(), "Builds slow down.");
  }
  EXPECT_EQ(openrouter_.constructions, 1);
  EXPECT_TRUE(e->_llm_enabled());
  e->close();
}

// A run asks for descriptions for kDescriptionTime at most, measured on the
// steady clock: with the output time fixed (SOURCE_DATE_EPOCH, as the
// fixture's clock is) the time still runs out. Each request is given what is
// left of it, and once it is up the run asks no more, with one line.
TEST_F(InterpretTest, ARunAsksForDescriptionsWithinItsTimeWhileTheOutputTimeStandsStill) {
  // Three sources with three metrics give nine patterns, and ten explanations g00 to g09 are
  // written. Each reply moves the fake steady clock 45 s ahead. Six replies take 270 s. A seventh
  // would end at 315 s, past the 300 s deadline, so it jumps to the deadline and throws. That
  // gives 6 patterns enriched from 7 requests, all with the same deadline, and no request for the
  // last two patterns.
  ScopedEnv on("PHASE4B_ENABLED", "true");
  write_presence_work_dir({"ci", "testing", "security"}, {"files_touched", "change_entropy", "novel_pairs"});
  json explained = json::array();
  for (int i = 0; i < 10; ++i) explained.push_back({{"signal_ref", "g0" + std::to_string(i)}, {"summary", "S."}});
  write("phase3/explanations.json", core::to_indented(explained));
  const core::SteadyTime start = core::steady_now();
  core::SteadyTime steady = start;
  // The fake clock reads steady by reference. It is reset to nullptr before the checks, so later
  // code runs on the real clock.
  core::set_steady_clock([&steady] { return steady; });
  // A service that answers each request in 45 s, and like the real clients
  // ends a request at its deadline.
  openrouter_.reply = [this, &steady](const std::string&) {
    if (steady + std::chrono::seconds(45) > openrouter_.deadline) {
      steady = openrouter_.deadline;
      throw tavren::LlmServiceError("openrouter request failed: Operation timed out");
    }
    steady += std::chrono::seconds(45);
    return std::string("Builds slow down.");
  };
  auto e = engine(false, true);
  json result;
  EXPECT_EQ(stderr_of([&] { result = e->run(); }),
            "tavren: phase 4 asks openrouter at openrouter.test for a description of each new pattern\n"
            "tavren: phase 4 asks openrouter no more for pattern descriptions in this run: the run's 5 minutes "
            "for descriptions are up\n");
  core::set_steady_clock(nullptr);
  EXPECT_EQ(result["patterns_discovered"], 9);
  EXPECT_EQ(result["patterns_enriched"], 6);
  EXPECT_EQ(openrouter_.deadlines, std::vector<core::SteadyTime>(7, start + Sondrel::kDescriptionTime));
  EXPECT_EQ(steady, start + Sondrel::kDescriptionTime);
  // The times written stayed at the fixed instant.
  for (const json& pattern : e->kb().list_patterns()) EXPECT_EQ(pattern["last_seen"], core::time_text(fixed_time()));
  e->close();
}

// With the feature off, _interpret_pattern returns nullopt without building any client. With it
// on, a non-map pattern, signal_refs given as text, and a null description each raise TypeError.
TEST_F(InterpretTest, OffFeatureAndMalformedPatterns) {
  auto off = engine(true, true);
  EXPECT_EQ(off->_interpret_pattern(pattern({"r1"}), explanations({{"r1", "S"}})), std::nullopt);
  EXPECT_EQ(anthropic_.constructions + openrouter_.constructions, 0);
  off->close();

  ScopedEnv on("PHASE4B_ENABLED", "true");
  auto e = engine(false, true);
  EXPECT_THROW(e->_interpret_pattern(json::array(), {}), core::TypeError);
  EXPECT_THROW(e->_interpret_pattern({{"signal_refs", "r1"}}, {}), core::TypeError);
  EXPECT_THROW(e->_interpret_pattern({{"signal_refs", {"r1"}}, {"description_statistical", nullptr}},
                                     explanations({{"r1", "S"}})),
               core::TypeError);
  e->close();
}

}  // namespace
}  // namespace sondrel
