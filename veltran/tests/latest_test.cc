// Latest-deviation enrichment and the commit list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "veltran/veltran.h"
#include "workdir.h"

namespace veltran {
namespace {

using core::json;

// Fixture whose helpers write event files into dir_, which the Veltran engine reads as its events
// folder.
class LatestTest : public testing_support::WorkDirTest {
 protected:
  // A git commit event with its commit time.
  void commit(const char* id, const char* committed_at, const char* sha = "") {
    // Every commit gets the same observed_at, so only committed_at can order them; sha defaults to
    // empty.
    write_event({{"event_id", id},
                 {"source_family", "version_control"},
                 {"source_type", "git"},
                 {"observed_at", "2030-01-01T00:00:00Z"},
                 {"payload", {{"commit_hash", sha}, {"committed_at", committed_at}}}});
  }
};

// The baseline is fixed, measure may be null, and observed defaults to 7, so latest_value shows
// which signal was picked.
json signal(const char* metric, const char* ref, json measure, json observed = 7) {
  json deviation = {{"measure", measure}, {"unit", "modified_zscore"}, {"degenerate", false}};
  return {{"engine_id", "git"},
          {"metric", metric},
          {"baseline", {{"mean", 2}, {"stddev", 1.0}, {"median", 2}, {"mad", 1}}},
          {"observed", observed},
          {"deviation", deviation},
          {"event_ref", ref}};
}

// The keys the enrichment adds, as one line.
std::string latest_keys(const json& change) {
  // Only keys that are present are copied, so "{}" means the enrichment added none.
  json keys = json::object();
  for (const char* key : {"latest_deviation", "latest_value", "latest_event_ref", "is_latest_event"}) {
    if (change.contains(key)) keys[key] = change[key];
  }
  return core::to_store(keys);
}

TEST_F(LatestTest, LatestSignalOfTheFamilyAndMetric) {
  commit("e1", "2024-03-01T10:00:00Z");
  commit("e2", "2024-03-02T10:00:00Z");
  commit("e3", "2024-03-03T10:00:00Z");
  // The e4 commit has the same committed_at text as e2.
  commit("e4", "2024-03-02T10:00:00Z");  // ties with e2, which comes first
  // No time at all (nor an observed_at to fall back on): never the latest.
  write_event({{"event_id", "e5"}, {"source_type", "git"}, {"payload", {{"committed_at", ""}}}});
  Veltran engine(dir_);
  // Events are keyed by event_id; a signal whose event_ref is not a key here has no event.
  const KeyedRecords events = engine._load_events();
  const json all = {
      signal("files_touched", "e1", 2.5),  signal("files_touched", "e2", 3.25, 9),
      signal("files_touched", "e3", 0.333, 4.5),  // newest, not significant
      signal("dispersion", "e2", -1.987),  signal("dispersion", "e4", 4.0),
      signal("dispersion", "e1", 1.5),     signal("change_locality", "e3", 2.0),
      signal("change_locality", "missing", 5.0),  signal("cochange_novelty_ratio", "e5", 2.0),
      signal("cochange_novelty_ratio", "missing", 2.0),
  };
  json changes = json::array();
  // Signals 1, 3, 6 and 8 are files_touched/e2, dispersion/e2, change_locality/e3 and
  // cochange_novelty_ratio/e5; the second argument is left empty.
  for (int i : {1, 3, 6, 8}) changes.push_back(engine._format_change(all[i], {}, events));
  // Each change is compared with every signal of its metric in all. The newest by event time
  // supplies the keys even when it is not significant: for files_touched, e3's 0.333 is stored
  // rounded to 0.33. is_latest_event is true only when that newest signal has the change's own
  // event_ref.
  engine._enrich_with_latest_deviation(changes, all, events);

  // Built from the second of three signals: the keys come from the third.
  EXPECT_EQ(latest_keys(changes[0]),
            R"({"latest_deviation": 0.33, "latest_value": 4.5, "latest_event_ref": "e3", "is_latest_event": false})");
  // Equal event times: the signal earlier in the list is the latest.
  EXPECT_EQ(latest_keys(changes[1]),
            R"({"latest_deviation": -1.99, "latest_value": 7, "latest_event_ref": "e2", "is_latest_event": true})");
  // Its own signal is the newest; a signal without an event never counts.
  EXPECT_EQ(latest_keys(changes[2]),
            R"({"latest_deviation": 2.0, "latest_value": 7, "latest_event_ref": "e3", "is_latest_event": true})");
  // When the change's own signal is the newest, both fields hold the same value: rounding is
  // applied the same way to each.
  EXPECT_EQ(changes[2]["latest_deviation"], changes[2]["deviation_stddev"]);
  // No matching signal has an event with a time: the twelve keys only.
  EXPECT_EQ(latest_keys(changes[3]), "{}");
  // Here e5 has no time and "missing" has no event, so no signal qualifies and the change keeps
  // only the keys _format_change gave it.
  EXPECT_EQ(changes[3].size(), 12u);
  // The four keys follow the twelve in order.
  EXPECT_EQ(std::prev(changes[0].end(), 4).key(), "latest_deviation");
}

// Checks which newest signal adds keys: a degenerate one still does, but a null or absent measure
// adds none. In that case the older e1 signal is not used as a fallback.
TEST_F(LatestTest, NewestSignalWithoutAMeasure) {
  commit("e1", "2024-03-01");
  commit("e2", "2024-03-02");
  Veltran engine(dir_);
  const KeyedRecords events = engine._load_events();
  json degenerate = signal("files_touched", "e2", 0.0);
  degenerate["deviation"]["degenerate"] = true;
  json no_measure = signal("dispersion", "e2", nullptr);
  no_measure["deviation"].erase("measure");
  // Each case pairs the newest signal for e2 with the keys expected after enrichment.
  const struct {
    json newest;
    const char* keys;
  } cases[] = {
      {degenerate, R"({"latest_deviation": 0.0, "latest_value": 7, "latest_event_ref": "e2", "is_latest_event": false})"},
      {signal("files_touched", "e2", nullptr), "{}"},
      {no_measure, "{}"},
  };
  for (const auto& c : cases) {
    // The older signal has the same metric at e1 with measure 3.0, and the change is built from
    // it.
    const json first = signal(c.newest["metric"].get<std::string>().c_str(), "e1", 3.0);
    json changes = json::array({engine._format_change(first, {}, events)});
    // The older signal comes first in the list, so only the event times decide which one is newer.
    engine._enrich_with_latest_deviation(changes, json::array({first, c.newest}), events);
    EXPECT_EQ(latest_keys(changes[0]), c.keys) << c.newest.dump();
  }
}

TEST_F(LatestTest, NothingToEnrich) {
  Veltran engine(dir_);
  json changes = json::array();
  // With an empty changes array there is nothing to add keys to, and the call must not fail.
  engine._enrich_with_latest_deviation(changes, json::array({signal("files_touched", "e1", 3.0)}), {});
  EXPECT_TRUE(changes.empty());
  // This overload takes no events, and the enrichment below gets an empty events map: e1 has no
  // event, so no keys are added.
  changes.push_back(engine._format_change(signal("files_touched", "e1", 3.0), {}));
  engine._enrich_with_latest_deviation(changes, json::array({signal("files_touched", "e1", 3.0)}), {});
  EXPECT_EQ(changes[0].size(), 12u);
  EXPECT_TRUE(engine._get_commit_list({}).empty());
}

// The commit list orders events by their observed_at text and takes commit_hash from git events
// and trigger.commit_sha from the others. Repeats are kept, and events with no commit, or an empty
// one, add nothing.
TEST_F(LatestTest, CommitListInObservedOrderWithRepeats) {
  write_event({{"event_id", "1-git"},
               {"source_type", "git"},
               {"observed_at", "2024-03-05T10:00:00Z"},
               {"payload", {{"commit_hash", "A"}, {"committed_at", "2024-03-01T00:00:00Z"}}}});
  write_event({{"event_id", "2-ci"},
               {"source_type", "github_actions"},
               {"observed_at", "2024-03-04T10:00:00Z"},
               {"payload", {{"trigger", {{"commit_sha", "A"}}}}}});
  // This event has no payload at all and must add nothing without raising an error.
  write_event({{"event_id", "3-test"}, {"source_type", "junit_xml"}, {"observed_at", "2024-03-01T00:00:00Z"}});
  // This git event's payload has no commit_hash.
  write_event({{"event_id", "4-git"}, {"source_type", "git"}, {"observed_at", "2024-03-01"}, {"payload", json::object()}});
  write_event({{"event_id", "5-ci"},
               {"source_type", "github_actions"},
               {"observed_at", "2024-03-01"},
               {"payload", {{"trigger", {{"commit_sha", ""}}}}}});
  // Equal observed_at texts keep the order of the events map.
  write_event({{"event_id", "6-cov"},
               {"source_type", "coverage_xml"},
               {"observed_at", "2024-03-04T10:00:00Z"},
               {"payload", {{"trigger", {{"commit_sha", "B"}}}}}});
  // This event has no observed_at, and the expected list puts its commit C first.
  write_event({{"event_id", "7-dep"}, {"source_type", "pip"}, {"payload", {{"trigger", {{"commit_sha", "C"}}}}}});
  write_event({{"event_id", "8-sec"},
               {"source_type", "trivy"},
               {"observed_at", "2024-03-04T10:00:00Z"},
               {"payload", {{"trigger", {{"commit_sha", "D"}}}}}});
  Veltran engine(dir_);
  // No observed_at sorts first; git and CI both name A.
  EXPECT_EQ(engine._get_commit_list(engine._load_events()), (std::vector<std::string>{"C", "A", "B", "D", "A"}));
}

// A commit_hash that is a number, not a text, must raise a TypeError that names the event by its
// id.
TEST_F(LatestTest, ACommitThatIsNoTextIsRefused) {
  write_event({{"event_id", "g"}, {"source_type", "git"}, {"payload", {{"commit_hash", 42}}}});
  Veltran engine(dir_);
  // try/catch is used instead of EXPECT_THROW so the message can be inspected.
  try {
    engine._get_commit_list(engine._load_events());
    FAIL() << "no error";
  } catch (const core::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("event 'g'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace veltran
