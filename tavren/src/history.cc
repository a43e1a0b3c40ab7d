/*
 * Compares an earlier and a later advisory and sorts each flagged (family, metric) pair into
 * resolved, persisting, new, regressions or accepted. flagged_changes checks each advisory's
 * changes and keeps the first change of every pair. accepted_metrics reads which pairs users
 * accepted, and diff_advisories matches the two lists by key. A pair that disappears counts as
 * accepted if the later advisory accepts it, and as resolved otherwise. A pair that appears counts
 * as a regression if the earlier advisory had accepted it, and as new otherwise.
 */
#include "tavren/history.h"

#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/errors.h"
#include "core/record.h"

namespace tavren::history {

namespace {

// One (family, metric) pair of an advisory, at its first change.
struct Flagged {
  // The length prefix keeps pairs apart that the slash form merges: family "a/b" with metric "c"
  // gives "3:a/bc", while family "a" with metric "b/c" gives "1:ab/c".
  std::string key;       // the pair, unambiguous even when a text holds "/"
  std::string accepted;  // "family/metric", the form of summary.accepted_metrics
  // Points into the advisory's JSON, so it stays valid only while that advisory lives.
  const core::json* change;
};

// The advisory's changes, one per pair, in list order. `name` names the
// advisory in errors.
std::vector<Flagged> flagged_changes(const core::json& advisory, const std::string& name) {
  core::as_map(advisory, name);
  std::vector<Flagged> out;
  const core::json* changes = core::lookup(advisory, "changes");
  // An advisory with no changes list flags nothing.
  if (changes == nullptr) return out;
  core::as_list(*changes, [&name] { return "'changes' of " + name; });
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < changes->size(); ++i) {
    const core::json& change = (*changes)[i];
    const std::string where = "change " + std::to_string(i + 1) + " of " + name;
    core::as_map(change, where);
    // Every key is asked for before any kind is checked.
    const core::json& family = core::required(change, "family", where);
    const core::json& metric = core::required(change, "metric", where);
    const core::json& deviation = core::required(change, "deviation_stddev", where);
    const auto& f = core::as_text(family, core::name_of_key(where, "family"));
    const auto& m = core::as_text(metric, core::name_of_key(where, "metric"));
    // The deviation is checked as a number here so that diff_advisories can read it with
    // get<double> later.
    core::as_number(deviation, core::name_of_key(where, "deviation_stddev"));
    std::string key = std::to_string(f.size()) + ":" + f + m;
    // Later changes of a pair already seen are dropped, so their deviations never reach the diff.
    if (seen.insert(key).second) out.push_back({std::move(key), f + "/" + m, &change});
  }
  return out;
}

// The advisory's summary.accepted_metrics ("family/metric"), none when absent.
std::unordered_set<std::string> accepted_metrics(const core::json& advisory, const std::string& name) {
  std::unordered_set<std::string> out;
  auto summary = advisory.find("summary");
  // A missing summary or missing accepted_metrics gives an empty set. A present one must be a map
  // holding a list of texts.
  if (summary == advisory.end()) return out;
  const std::string of = " of " + name;
  core::as_map(*summary, [&of] { return "'summary'" + of; });
  auto list = summary->find("accepted_metrics");
  if (list == summary->end()) return out;
  core::as_list(*list, [&of] { return "'summary.accepted_metrics'" + of; });
  for (const core::json& text : *list) {
    if (!text.is_string()) {
      throw core::TypeError("'summary.accepted_metrics'" + of + " must hold texts, not " + text.type_name());
    }
    out.insert(text.get<std::string>());
  }
  return out;
}

// Copies only family and metric; callers add the deviation fields.
core::json entry(const Flagged& f) {
  return core::json{{"family", (*f.change)["family"]}, {"metric", (*f.change)["metric"]}};
}

}  // namespace

core::json diff_advisories(const core::json& before, const core::json& after, const Names& names) {
  const std::vector<Flagged> was = flagged_changes(before, names.before);
  const std::vector<Flagged> now = flagged_changes(after, names.after);
  const std::unordered_set<std::string> accepted_before = accepted_metrics(before, names.before);
  const std::unordered_set<std::string> accepted_now = accepted_metrics(after, names.after);

  // Keys are unique here because flagged_changes removed duplicates.
  std::unordered_map<std::string, const core::json*> now_by_key;
  for (const Flagged& f : now) now_by_key.emplace(f.key, f.change);
  std::unordered_set<std::string> was_keys;
  for (const Flagged& f : was) was_keys.insert(f.key);

  core::json resolved = core::json::array();
  core::json persisting = core::json::array();
  core::json accepted = core::json::array();
  for (const Flagged& f : was) {
    const core::json& was_deviation = (*f.change)["deviation_stddev"];
    core::json e = entry(f);
    e["was_deviation"] = was_deviation;
    auto match = now_by_key.find(f.key);
    if (match == now_by_key.end()) {
      // Left out now because users accepted it: still there, not resolved.
      (accepted_now.count(f.accepted) ? accepted : resolved).push_back(std::move(e));
      continue;
    }
    const core::json& now_deviation = (*match->second)["deviation_stddev"];
    e["now_deviation"] = now_deviation;
    // Compares absolute sizes, so a move from 3.0 to -2.0 counts as improved, while an equal size
    // does not.
    e["improved"] = std::fabs(now_deviation.get<double>()) < std::fabs(was_deviation.get<double>());
    persisting.push_back(std::move(e));
  }

  core::json fresh = core::json::array();
  core::json regressions = core::json::array();
  for (const Flagged& f : now) {
    // Pairs also found in the earlier advisory were already placed in persisting.
    if (was_keys.count(f.key)) continue;
    core::json e = entry(f);
    e["deviation_stddev"] = (*f.change)["deviation_stddev"];
    (accepted_before.count(f.accepted) ? regressions : fresh).push_back(std::move(e));
  }

  // Within each list, entries keep the order of the advisory they came from.
  return core::json{{"resolved", std::move(resolved)},
                    {"persisting", std::move(persisting)},
                    {"new", std::move(fresh)},
                    {"regressions", std::move(regressions)},
                    {"accepted", std::move(accepted)}};
}

}  // namespace tavren::history
