/*
 * Builds the two records a run hands over: the full advisory with changes, event groups, pattern
 * matches and written evidence, and an all-clear with empty lists. Both start from head and take
 * their counts from summary. Each advisory_id is a content hash computed last, from a small
 * identity object rather than the whole record.
 */
#include "advisory.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "veltran/veltran.h"

namespace veltran::advisory {

namespace {

// "family/metric" of each accepted change, in order.
core::json accepted_metrics(const core::json& accepted_changes) {
  core::json out = core::json::array();
  for (const core::json& change : accepted_changes) {
    out.push_back(core::plain_text(change["family"]) + "/" + core::plain_text(change["metric"]));
  }
  return out;
}

// new_observations counts the significant changes not covered by a pattern match, floored at zero
// so the unsigned subtraction cannot wrap: 5 changes and 2 matches give 3, while 1 change and 3
// matches give 0.
core::json summary(const Outcome& o, const core::json& families, std::size_t event_groups) {
  const std::size_t significant = o.filtered_changes.size();
  const std::size_t matched = o.pattern_matches.size();
  core::json s = core::json::object();
  s["significant_changes"] = significant;
  s["accepted_changes"] = o.accepted_changes.size();
  s["accepted_metrics"] = accepted_metrics(o.accepted_changes);
  s["families_affected"] = families;
  s["known_patterns_matched"] = o.pattern_matches.size();
  s["candidate_patterns_matched"] = std::size_t{0};
  s["event_groups"] = event_groups;
  s["new_observations"] = significant > matched ? significant - matched : 0;
  return s;
}

core::json head(const Outcome& o) {
  core::json a = core::json::object();
  a["advisory_id"] = nullptr;  // set once the rest is built
  a["scope"] = o.scope;
  a["generated_at"] = o.now;
  a["period"] = o.period;
  return a;
}

}  // namespace

core::json record(const Outcome& o, core::json event_groups, const core::json& evidence) {
  // A std::set both removes duplicate families and orders them by json comparison, so changes of
  // families b, a, b list a, b.
  std::set<core::json> distinct;
  for (const core::json& change : o.filtered_changes) distinct.insert(change["family"]);
  core::json families = core::json::array();
  for (const core::json& family : distinct) families.push_back(family);

  core::json written = core::json::object();
  // The evidence id hashes the raw evidence before advisory_ref and the copied lists are added, so
  // the id does not depend on the advisory's own id.
  written["evidence_id"] = _content_hash(evidence);
  written["advisory_ref"] = nullptr;
  for (const auto& [key, value] : evidence.items()) written[key] = value;

  core::json a = head(o);
  // The event groups are counted here, before they are moved into the record below; reversing the
  // two steps would count a moved-from value.
  a["summary"] = summary(o, families, event_groups.size());
  a["changes"] = o.filtered_changes;
  a["event_groups"] = std::move(event_groups);
  a["pattern_matches"] = o.pattern_matches;
  a["candidate_patterns"] = core::json::array();
  a["evidence"] = std::move(written);

  // Only scope, period and the number of changes feed the id, so two runs over the same scope and
  // period with equally many changes get the same id. The evidence then points back to that id.
  core::json identity = core::json::object();
  identity["scope"] = o.scope;
  identity["period"] = o.period;
  identity["changes_count"] = o.filtered_changes.size();
  const std::string id = _content_hash(identity);
  a["advisory_id"] = id;
  a["evidence"]["advisory_ref"] = id;
  return a;
}

core::json all_clear(const Outcome& o) {
  core::json a = head(o);
  // Nothing is left to report, so the matches were all filtered out with the
  // changes: the shared summary counts zeros.
  a["summary"] = summary(o, core::json::array(), 0);
  for (const char* key : {"changes", "event_groups", "pattern_matches", "candidate_patterns"}) {
    a[key] = core::json::array();
  }
  // The all-clear id is hashed from the scope and the accepted count alone, with no period, and
  // the record carries no evidence key.
  core::json identity = core::json::object();
  identity["scope"] = o.scope;
  identity["accepted"] = o.accepted_changes.size();
  a["advisory_id"] = _content_hash(identity);
  return a;
}

}  // namespace veltran::advisory
