#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "workdir/event_commit.h"
#include "workdir/event_rules.h"
#include "workdir/event_time.h"

namespace workdir {
namespace {

using core::json;

// Events of every source type the two rules tell apart, each with keys that
// neither rule reads beside the ones they do.
const char* const kEvents[] = {
    R"({"event_id": "g1", "source_type": "git", "observed_at": "o", "extra": [1],
        "payload": {"commit_hash": "h1", "committed_at": "c", "authored_at": "a", "files": ["x"],
                    "trigger": {"commit_sha": "not read for git"}}})",
    R"({"event_id": "g2", "source_type": "git", "observed_at": "o",
        "payload": {"committed_at": "", "authored_at": "a"}})",
    R"({"event_id": "a1", "source_type": "github_actions", "observed_at": "o",
        "payload": {"commit_hash": "not read", "trigger": {"commit_sha": "s1", "commit_message": "m", "ref": "main"},
                    "timing": {"created_at": "", "started_at": "st", "duration_seconds": 4}}})",
    R"({"event_id": "r1", "source_type": "github_releases", "observed_at": "o",
        "payload": {"trigger": {"commit_sha": "s2"}, "timing": {"initiated_at": "i", "completed_at": "done"},
                    "assets": [{"name": "a"}]}})",
    R"({"event_id": "r2", "source_type": "github_releases", "observed_at": "o",
        "payload": {"timing": {"initiated_at": null, "completed_at": "done"}}})",
    R"({"event_id": "t1", "source_type": "junit_xml", "observed_at": "o", "payload": {"trigger": {}, "cases": []}})",
};

// A reader that builds only what the table of event keys checks gives the
// event-time and commit rules what the whole event gives them: a key that one
// rule reads and the table left out would show here as another time or no
// commit.
TEST(EventRules, FilteredReadsGiveTheRulesWhatWholeEventsGive) {
  for (const char* text : kEvents) {
    const json whole = core::parse_json(text);
    const json filtered = core::parse_json(text, "e.json", &event_rule_keys());
    EXPECT_EQ(event_time(filtered), event_time(whole)) << text;
    const auto commit = [](const json& event) {
      const json* c = event_commit(event).commit;
      return c == nullptr ? std::string("none") : core::to_store(*c);
    };
    EXPECT_EQ(commit(filtered), commit(whole)) << text;
    EXPECT_EQ(filtered.at("event_id"), whole.at("event_id"));
    EXPECT_FALSE(filtered.contains("extra")) << text;
  }
}

// Where the commit is read: a git event names it in its payload, any other
// in its trigger. The rule takes what the table leaves (a trigger that is a
// map or absent, a commit that is a text or empty), and reads an event the
// table refuses without an error: a trigger or payload that is no map holds
// no commit.
TEST(EventRules, CommitByPlace) {
  struct Case {
    const char* event;
    const char* commit;  // the commit, or "none"
  };
  const Case cases[] = {
      {R"({"source_type": "git", "payload": {"commit_hash": "h"}})", R"("h")"},
      {R"({"source_type": "git", "payload": {"trigger": {"commit_sha": "s"}}})", "none"},
      {R"({"source_type": "git"})", "none"},
      {R"({"source_type": "github_actions", "payload": {"trigger": {"commit_sha": "s"}}})", R"("s")"},
      {R"({"source_type": "github_actions", "payload": {"commit_hash": "h"}})", "none"},
      {R"({"payload": {"trigger": {"commit_sha": null}}})", "null"},
      {R"({"payload": {"trigger": {}}})", "none"},
      {R"({"payload": {"trigger": "main"}})", "none"},
      {R"({"source_type": "git", "payload": null})", "none"},
      {R"({"payload": [1]})", "none"},
  };
  for (const Case& c : cases) {
    const json event = json::parse(c.event);
    const EventCommit commit = event_commit(event);
    EXPECT_EQ(commit.commit == nullptr ? "none" : core::to_store(*commit.commit), c.commit) << c.event;
  }
}

// What every phase refuses of any event, whatever its family, and what it
// leaves to the families: a read that builds only what the rules read
// refuses the same events with the same words.
TEST(EventRules, CheckRefusesWhatAnyPhaseWouldRefuse) {
  struct Case {
    const char* event;
    const char* error;  // after "<file> (event ...)", or "" when the event passes
  };
  const Case cases[] = {
      {R"({"event_id": "e", "source_family": "CI", "source_type": 5, "observed_at": "o", "payload": {},
           "attestation": {"commit_hash": ""}})",
       ""},
      {R"({})", ""},
      {R"({"event_id": "e", "source_family": null, "payload": {"trigger": {"commit_sha": ""}}})", ""},
      {R"({"event_id": "e", "source_type": "git", "payload": {"commit_hash": 0, "committed_at": ""}})", ""},
      {R"({"event_id": "e", "source_type": "trivy", "payload": {"timing": null, "committed_at": 5}})", ""},
      {R"({"event_id": 5, "source_family": "CI"})", " (event 5): event_id must be a text, not number"},
      {R"({"event_id": null})", " (event null): event_id must be a text, not null"},
      {R"({"event_id": "e", "observed_at": null})", " (event 'e'): observed_at must be a text, not null"},
      {R"({"event_id": "e", "observed_at": 17})", " (event 'e'): observed_at must be a text, not number"},
      {R"({"event_id": "e", "source_type": "trivy", "payload": null})",
       " (event 'e'): payload is null, not a map"},
      {R"({"event_id": "e", "attestation": null})", " (event 'e'): attestation is null, not a map"},
      {R"({"event_id": "e", "attestation": {"commit_hash": 5}})",
       " (event 'e'): attestation.commit_hash must be a text, not number"},
      {R"({"event_id": "e", "source_type": "git", "payload": {"commit_hash": ["a"]}})",
       " (event 'e'): payload.commit_hash must be a text, not array"},
      {R"({"event_id": "e", "payload": {"trigger": {"commit_sha": 5}}})",
       " (event 'e'): payload.trigger.commit_sha must be a text, not number"},
      {R"({"event_id": "e", "payload": {"trigger": null}})", " (event 'e'): payload.trigger is null, not a map"},
      {R"({"event_id": "e", "source_type": "git", "payload": {"committed_at": 1700000000}})",
       " (event 'e'): payload.committed_at must be a text, not number"},
      {R"({"event_id": "e", "source_type": "github_actions", "payload": {"timing": null}})",
       " (event 'e'): payload.timing is null, not a map"},
      {R"({"event_id": "e", "source_type": "github_releases", "payload": {"timing": {"completed_at": true}}})",
       " (event 'e'): payload.timing.completed_at must be a text, not boolean"},
      // What phase 5 shows of an event: its commit message, and the lists of
      // its family's evidence, whose entries it reads as maps.
      {R"({"event_id": "e", "source_type": "git", "payload": {"message": null, "commit_message": 5}})", ""},
      {R"({"event_id": "e", "payload": {"message": 5, "trigger": {"commit_message": null}}})", ""},
      {R"({"event_id": "e", "source_type": "git", "payload": {"message": 5}})",
       " (event 'e'): payload.message must be a text, not number"},
      {R"({"event_id": "e", "payload": {"trigger": {"commit_sha": "s", "commit_message": false}}})",
       " (event 'e'): payload.trigger.commit_message must be a text, not boolean"},
      {R"({"event_id": "e", "source_family": "testing", "payload": {"cases": [{"name": 5, "status": []}]}})", ""},
      {R"({"event_id": "e", "source_family": "ci", "payload": {"cases": 5, "dependencies": [5]}})", ""},
      {R"({"event_id": "e", "source_family": "testing", "payload": {"cases": {"name": "t"}}})",
       " (event 'e'): payload.cases is a map, not a list"},
      {R"({"event_id": "e", "source_family": "testing", "payload": {"cases": null}})",
       " (event 'e'): payload.cases is null, not a list"},
      {R"({"event_id": "e", "source_family": "dependency", "payload": {"dependencies": [{}, "requests"]}})",
       " (event 'e'): payload.dependencies[1] is a text, not a map"},
      // Evidence by the family phase 5 reads it as, also of an event that no
      // family's run takes: its source_family, else its source_type.
      {R"({"event_id": "e", "source_type": "testing", "payload": {"cases": 5}})",
       " (event 'e'): payload.cases is an integer, not a list"},
      {R"({"event_id": "e", "source_type": "security", "payload": {"findings": [null]}})",
       " (event 'e'): payload.findings[0] is null, not a map"},
      {R"({"event_id": "e", "source_family": "version_control", "source_type": "Git", "payload": {"files": 5}})",
       " (event 'e'): payload.files must be a list of texts, not number"},
      {R"({"event_id": "e", "source_type": "git", "payload": {"files": ["a", 5]}})",
       " (event 'e'): payload.files[1] must be a text, not number"},
      {R"({"event_id": "e", "source_family": "version_control", "payload": {"message": []}})",
       " (event 'e'): payload.message must be a text, not array"},
      {R"({"event_id": "e", "source_family": "testing", "source_type": "git", "payload": {"trigger": 5}})",
       " (event 'e'): payload.trigger is an integer, not a map"},
      {R"({"event_id": "e", "source_family": "CI", "source_type": "testing", "payload": {"cases": 5}})", ""},
  };
  const std::filesystem::path file = "events/a\n.json";
  for (const Case& c : cases) {
    for (const bool filtered : {false, true}) {
      SCOPED_TRACE(std::string(c.event) + (filtered ? " (filtered)" : ""));
      const json event = core::parse_json(c.event, "e.json", filtered ? &event_rule_keys() : nullptr);
      std::string got;
      try {
        check_event(file, event);
      } catch (const core::TypeError& e) {
        got = e.what();
      }
      EXPECT_EQ(got, *c.error == '\0' ? "" : R"(events/a\n.json)" + std::string(c.error));
    }
  }
}

// The message of a change stands beside its commit: the place the commit was
// read from is the payload of a git event and the trigger of any other.
TEST(EventRules, CommitIsNamedInThePayloadOrTheTrigger) {
  const json git = json::parse(R"({"source_type": "git", "payload": {"commit_hash": "h", "message": "m"}})");
  const EventCommit from_git = event_commit(git);
  EXPECT_TRUE(from_git.git);
  EXPECT_EQ(from_git.named_in, &git.at("payload"));

  const json ci =
      json::parse(R"({"source_type": "ci", "payload": {"trigger": {"commit_sha": "s", "commit_message": "m"}}})");
  const EventCommit from_ci = event_commit(ci);
  EXPECT_FALSE(from_ci.git);
  EXPECT_EQ(from_ci.named_in, &ci.at("payload").at("trigger"));
  EXPECT_EQ(trigger_commit(*from_ci.named_in), from_ci.commit);

  const json bare = json::parse(R"({"source_type": "ci"})");
  const EventCommit none = event_commit(bare);
  EXPECT_TRUE(none.named_in->empty());
  EXPECT_EQ(none.commit, nullptr);
}

TEST(EventTime, ChoosesTheFieldBySourceType) {
  struct Case {
    const char* name;
    const char* event;
    json expected;
  };
  const Case cases[] = {
      {"git committed_at first", R"({"source_type":"git","observed_at":"obs",
          "payload":{"committed_at":"2024-01-15T10:00:00Z","authored_at":"2024-01-14T09:00:00Z"}})",
       "2024-01-15T10:00:00Z"},
      {"git empty committed_at falls to authored_at", R"({"source_type":"git","observed_at":"obs",
          "payload":{"committed_at":"","authored_at":"2024-01-15T10:30:00+01:00"}})",
       "2024-01-15T10:30:00+01:00"},
      {"git committed_at 0 and no authored_at", R"({"source_type":"git","observed_at":"obs",
          "payload":{"committed_at":0}})",
       "obs"},
      {"git without payload", R"({"source_type":"git","observed_at":"obs"})", "obs"},
      {"git text of blanks is not empty", R"({"source_type":"git","observed_at":"obs",
          "payload":{"committed_at":"  "}})",
       "  "},
      {"git word kept as it is", R"({"source_type":"git","payload":{"committed_at":"yesterday"}})", "yesterday"},
      {"actions created_at", R"({"source_type":"github_actions","observed_at":"obs",
          "payload":{"timing":{"created_at":"c","started_at":"s"}}})",
       "c"},
      {"actions started_at", R"({"source_type":"github_actions","observed_at":"obs",
          "payload":{"timing":{"created_at":null,"started_at":"s"}}})",
       "s"},
      {"actions without timing", R"({"source_type":"github_actions","observed_at":"obs","payload":{}})", "obs"},
      {"actions with committed_at only", R"({"source_type":"github_actions","observed_at":"obs",
          "payload":{"committed_at":"x"}})",
       "obs"},
      {"releases initiated_at null", R"({"source_type":"github_releases","observed_at":"obs",
          "payload":{"timing":{"initiated_at":null,"completed_at":"2024-02-01T08:00:00Z"}}})",
       "2024-02-01T08:00:00Z"},
      {"releases initiated_at", R"({"source_type":"github_releases","observed_at":"obs",
          "payload":{"timing":{"initiated_at":"i","completed_at":"c"}}})",
       "i"},
      {"releases both empty", R"({"source_type":"github_releases","observed_at":"obs",
          "payload":{"timing":{"initiated_at":"","completed_at":[]}}})",
       "obs"},
      {"GIT in upper case", R"({"source_type":"GIT","observed_at":"obs","payload":{"committed_at":"x"}})", "obs"},
      {"junit_xml", R"({"source_type":"junit_xml","observed_at":"obs","payload":{"committed_at":"x"}})", "obs"},
      {"trivy with a malformed payload", R"({"source_type":"trivy","observed_at":"obs","payload":7})", "obs"},
      {"source_type not a text", R"({"source_type":5,"observed_at":"obs","payload":null})", "obs"},
      {"empty event", R"({})", ""},
      {"observed_at null", R"({"source_type":"git","observed_at":null})", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_time(json::parse(c.event)), c.expected) << c.name;
  }
}

// The rule checks nothing of its own: what the table refuses (workdir's
// check_event, above) it reads without an error, as phases 4 and 5 never hand
// it such an event.
TEST(EventTime, AnEventTheTableRefusesGetsAnAnswer) {
  const struct {
    const char* event;
    json expected;
  } cases[] = {
      {R"({"source_type":"git","payload":{"committed_at":1700000000}})", 1700000000},
      {R"({"source_type":"git","observed_at":"obs","payload":null})", "obs"},
      {R"({"source_type":"github_actions","observed_at":"obs","payload":{"timing":null}})", "obs"},
      {R"({"source_type":"junit_xml","observed_at":12})", 12},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_time(json::parse(c.event)), c.expected) << c.event;
  }
}

}  // namespace
}  // namespace workdir
