#include "workdir/record_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "workdir/signal_values.h"

namespace workdir {
namespace {

using core::json;

// One value of every JSON kind, and the empty value of each that has one.
std::vector<json> every_kind() {
  return {json(nullptr), json(true),  json(5),          json(2.5),        json("x"), json::array({1}),
          json({{"k", 1}}), json(false), json(0),        json(0.0),        json(""),  json::array(),
          json::object()};
}

// A record that `rule` is for, holding `value` at its place: the source type
// or family its rule is for, maps on the way, a list of one element for each
// "[]".
json record_for(const KeyRule& rule, const json& value) {
  json record = json::object();
  switch (rule.applies) {
    case Applies::kEvery: break;
    case Applies::kCommit: record["source_type"] = "git"; break;
    case Applies::kNotCommit: record["source_type"] = "junit_xml"; break;
    case Applies::kSourceType: record["source_type"] = std::string(rule.of); break;
    case Applies::kEvidence: record["source_family"] = std::string(rule.of); break;
  }
  json* at = &record;
  std::string_view path = rule.path;
  while (true) {
    const std::size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    const bool each = key.size() > 2 && key.ends_with("[]");
    if (each) key.resize(key.size() - 2);
    const bool last = dot == std::string_view::npos;
    if (each) {
      (*at)[key] = json::array({last ? value : json::object()});
      at = &(*at)[key][0];
    } else {
      at = &(*at)[key];
      if (last) *at = value;
    }
    if (last) break;
    if (!at->is_object() && !at->is_array()) *at = json::object();
    path = path.substr(dot + 1);
  }
  return record;
}

// Every row of every table, with every kind in its place: the check refuses
// exactly the kinds its row does not take, naming the key, and a reader that
// builds only the table's keys (either filter) gets the same answer. A row
// added later is walked with no change here.
TEST(RecordRules, EveryRowRefusesExactlyTheKindsItDoesNotTake) {
  for (const RecordRules* rules : {&EVENT_RULES, &SIGNAL_RULES, &EXPLANATION_RULES}) {
    for (const KeyRule& rule : rules->keys) {
      for (const json& value : every_kind()) {
        // A row of the key that picks the rules is for every kind of it.
        if (rule.path == "source_type" || rule.path == "source_family") continue;
        json record = record_for(rule, value);
        // Required keys besides this one are there, so that only this one
        // can be refused.
        for (const KeyRule& other : rules->keys) {
          if (!other.required || !rule_applies(other, record)) continue;
          if (other.path == rule.path || other.path.starts_with(std::string(rule.path) + ".")) continue;
          for (const json& good : every_kind()) {
            if (!takes(other.kinds, good)) continue;
            record.update(record_for(other, good), true);
            break;
          }
        }
        SCOPED_TRACE(std::string(rules->records) + " " + std::string(rule.path) + " = " + value.dump());
        ASSERT_TRUE(rule_applies(rule, record));
        std::string refusal;
        try {
          check_record(*rules, record);
        } catch (const core::Error& e) {
          refusal = e.what();
        }
        // Named by its place, an element by its number; a key of the record
        // itself quoted where the table says so.
        std::string place(rule.path);
        for (std::size_t at; (at = place.find("[]")) != std::string::npos;) place.replace(at, 2, "[0]");
        if (rules->quote_top_keys && place.find_first_of(".[") == std::string::npos) place = "'" + place + "'";
        if (takes(rule.kinds, value)) {
          // What it holds may still be refused, by the rules of its keys.
          EXPECT_NE(refusal.rfind(place + " ", 0), 0u) << refusal;
        } else {
          EXPECT_EQ(refusal.rfind(place + " ", 0), 0u) << refusal;
        }
        for (const core::JsonFilter* filter : {&check_keys(*rules), &check_only_keys(*rules), &read_keys(*rules)}) {
          const json read = core::parse_json(record.dump(), "record", filter);
          std::string again;
          try {
            check_record(*rules, read);
          } catch (const core::Error& e) {
            again = e.what();
          }
          EXPECT_EQ(again, refusal) << read.dump();
        }
      }
    }
  }
}

// A key the later phases cannot do without is refused when missing, named
// by its place; its parent missing is the parent's refusal.
TEST(RecordRules, RequiredKeysAreRefusedWhenMissing) {
  const json signal = {{"engine_id", "ci"},
                       {"source_type", "github_actions"},
                       {"metric", "run_duration"},
                       {"window", {{"size", 50}}},
                       {"baseline", {{"mean", 1}, {"stddev", 0.5}}},
                       {"observed", 3},
                       {"deviation", json::object()},
                       {"confidence", {{"status", "sufficient"}}}};
  EXPECT_NO_THROW(check_record(SIGNAL_RULES, signal));
  const struct {
    const char* drop;
    const char* within;  // the map it is dropped from, or ""
    const char* key;     // the key the error names
  } cases[] = {
      {"engine_id", "", "engine_id"},
      {"observed", "", "observed"},
      {"baseline", "", "baseline"},
      {"mean", "baseline", "baseline.mean"},
      {"stddev", "baseline", "baseline.stddev"},
      // What phase 3 reads of every signal to explain it, and copies.
      {"source_type", "", "source_type"},
      {"window", "", "window"},
      {"size", "window", "window.size"},
      {"deviation", "", "deviation"},
      {"confidence", "", "confidence"},
      {"status", "confidence", "confidence.status"},
  };
  for (const auto& c : cases) {
    json without = signal;
    (*c.within == '\0' ? without : without[c.within]).erase(c.drop);
    try {
      check_record(SIGNAL_RULES, without);
      ADD_FAILURE() << "no error without " << c.key;
    } catch (const core::KeyError& e) {
      EXPECT_EQ(e.key(), c.key);
      EXPECT_EQ(std::string(e.what()), std::string("missing key '") + c.key + "'");
    }
  }
}

// A table is checked only by the rules compiled for it where it is declared:
// any other, a copy of one included, is a fault of the caller, never checked
// by another table's rules.
TEST(RecordRules, ATableNotDeclaredHereIsRefused) {
  const RecordRules copy = SIGNAL_RULES;
  const RecordRules other{"other", EXPLANATION_RULES.keys, true};
  for (const RecordRules* rules : {&copy, &other}) {
    SCOPED_TRACE(std::string(rules->records));
    EXPECT_THROW(check_record(*rules, json::object()), std::logic_error);
    EXPECT_THROW(check_keys(*rules), std::logic_error);
    EXPECT_THROW(check_only_keys(*rules), std::logic_error);
    EXPECT_THROW(read_keys(*rules), std::logic_error);
  }
}

// The family an event is evidence of: its source_family whatever its kind,
// else its source_type, else "unknown"; the rules for a family follow it,
// also for an event that no family's run takes.
TEST(RecordRules, EvidenceFollowsTheSourceFamilyElseTheSourceType) {
  const struct {
    const char* event;
    const char* family;  // as JSON
    bool refused;        // with a cases list of the wrong kind
  } cases[] = {
      {R"({"source_family": "testing"})", R"("testing")", true},
      {R"({"source_type": "testing"})", R"("testing")", true},
      {R"({"source_family": "CI", "source_type": "testing"})", R"("CI")", false},
      {R"({"source_family": null, "source_type": "testing"})", "null", false},
      {R"({})", R"("unknown")", false},
  };
  for (const auto& c : cases) {
    json event = json::parse(c.event);
    EXPECT_EQ(evidence_family(event), json::parse(c.family)) << c.event;
    event["payload"] = {{"cases", 5}};
    EXPECT_EQ(std::string(c.event) + (c.refused ? " refused" : " taken"),
              std::string(c.event) + ([&] {
                try {
                  check_record(EVENT_RULES, event);
                  return " taken";
                } catch (const core::TypeError&) {
                  return " refused";
                }
              }()));
  }
}


// Phases 3 and 4 take a signal shaped exactly as phase 2 writes it by its
// shape, without checking it against the table: so no signal the table
// refuses may have that shape. Every row, every kind in its place, and every
// required key removed, from a signal as phase 2 writes it.
TEST(RecordRules, ASignalDecodedByItsShapePassesEveryRule) {
  const json written = json::parse(R"({"engine_id": "ci", "source_type": "github_actions", "metric": "run_duration",
      "window": {"type": "rolling", "size": 50},
      "baseline": {"mean": 10.5, "stddev": 1.0, "median": 10, "mad": 1.5},
      "observed": 14.0, "deviation": {"measure": 2.7, "unit": "modified_zscore", "degenerate": false},
      "confidence": {"sample_count": 50, "status": "sufficient"}, "event_ref": "ci-7"})");
  SignalValueReader reader;
  SignalValues values;
  ASSERT_TRUE(reader.decode(core::to_indented(written), values));
  // The map that holds the place of `rule` in `signal`, and the key there.
  const auto place_in = [](json& signal, std::string_view path) {
    json* at = &signal;
    for (std::size_t dot; (dot = path.find('.')) != std::string_view::npos; path = path.substr(dot + 1)) {
      at = &(*at)[std::string(path.substr(0, dot))];
    }
    return std::make_pair(at, std::string(path));
  };
  for (const KeyRule& rule : SIGNAL_RULES.keys) {
    for (const json& value : every_kind()) {
      json signal = written;
      const auto [map, key] = place_in(signal, rule.path);
      (*map)[key] = value;
      json removed = written;
      const auto [holder, gone] = place_in(removed, rule.path);
      holder->erase(gone);
      for (const json& candidate : {signal, removed}) {
        bool refused = false;
        try {
          check_record(SIGNAL_RULES, candidate);
        } catch (const core::Error&) {
          refused = true;
        }
        if (refused) {
          EXPECT_FALSE(reader.decode(core::to_indented(candidate), values)) << candidate.dump();
        }
      }
    }
  }
}

}  // namespace
}  // namespace workdir
