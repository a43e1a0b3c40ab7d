#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/truthy.h"
#include "quelmor/quelmor.h"
#include "sondrel/sondrel.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace {

using values::get_or;
using values::map_or_empty;

const core::json kEmptyText = "";

// One (family, metric) pair as a key, unambiguous whatever the texts hold.
std::string pair_key(std::string_view family, std::string_view metric) {
  std::string key = std::to_string(family.size());
  key += ':';
  key += family;
  key += metric;
  return key;
}

std::string_view change_text(const core::json& change, const char* key) {
  const core::json& value = get_or(change, key, kEmptyText);
  if (!value.is_string()) {
    throw core::TypeError(std::string("change entry: '") + key + "' must be a text, not " + value.type_name());
  }
  return value.get_ref<const std::string&>();
}

struct Latest {
  const core::json* signal = nullptr;
  std::string time;
};

}  // namespace

void Veltran::_enrich_with_latest_deviation(core::json& changes, const core::json& all_signals,
                                           const KeyedRecords& all_events) const {
  if (!changes.is_array()) throw core::TypeError(std::string("changes must be a list, not ") + changes.type_name());
  if (!all_signals.is_array()) {
    throw core::TypeError(std::string("signals must be a list, not ") + all_signals.type_name());
  }
  // One pass over the signals serves every change: the latest signal of each
  // wanted pair is kept as the signals go by.
  std::unordered_map<std::string, Latest> latest;
  for (const core::json& change : changes) {
    latest.emplace(pair_key(change_text(change, "family"), change_text(change, "metric")), Latest{});
  }
  for (const core::json& signal : all_signals) {
    auto engine = signal.find("engine_id");
    auto metric = signal.find("metric");
    if (engine == signal.end() || metric == signal.end() || !engine->is_string() || !metric->is_string()) continue;
    auto wanted = latest.find(pair_key(engine->get_ref<const std::string&>(), metric->get_ref<const std::string&>()));
    if (wanted == latest.end()) continue;
    const core::json& ref = get_or(signal, "event_ref", kEmptyText);
    if (!ref.is_string()) continue;  // the events are keyed by text
    const core::json* event = all_events.find(ref.get_ref<const std::string&>());
    if (event == nullptr || event->empty()) continue;
    const core::json time = sondrel::Sondrel::_extract_event_timestamp(*event);
    const std::string_view text = values::text_or(time, "");
    if (text > wanted->second.time) wanted->second = Latest{&signal, std::string(text)};
  }
  for (core::json& change : changes) {
    const Latest& found = latest.at(pair_key(change_text(change, "family"), change_text(change, "metric")));
    if (found.signal == nullptr) continue;
    const core::json& signal = *found.signal;
    const core::json& deviation = map_or_empty(signal, "deviation", "latest signal: 'deviation'");
    auto measure = deviation.find("measure");
    if (measure == deviation.end() || measure->is_null()) continue;
    const core::json& ref = get_or(signal, "event_ref", kEmptyText);
    change["latest_deviation"] = values::round_number(*measure, 2, "latest signal measure");
    change["latest_value"] = get_or(signal, "observed", nullptr);
    change["latest_event_ref"] = ref;
    change["is_latest_event"] = get_or(change, "event_ref", kEmptyText) == ref;
  }
}

std::vector<std::string> Veltran::_get_commit_list(const KeyedRecords& all_events) const {
  std::vector<std::pair<std::string_view, const std::string*>> pairs;
  for (const auto& [key, event] : all_events) {
    const std::string what = "event '" + key + "'";
    const core::json& payload = map_or_empty(event, "payload", what + " payload");
    const core::json* commit;
    if (get_or(event, "source_type", nullptr) == "git") {
      commit = &get_or(payload, "commit_hash", kEmptyText);
    } else {
      commit = &get_or(map_or_empty(payload, "trigger", what + " payload trigger"), "commit_sha", kEmptyText);
    }
    if (!core::truthy(*commit)) continue;
    if (!commit->is_string()) throw core::TypeError(what + ": the commit must be a text, not " + commit->type_name());
    pairs.emplace_back(quelmor::observed_at_key(event), &commit->get_ref<const std::string&>());
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> commits;
  commits.reserve(pairs.size());
  for (const auto& p : pairs) commits.push_back(*p.second);
  return commits;
}

}  // namespace veltran
