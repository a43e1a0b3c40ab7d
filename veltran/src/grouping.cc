/*
 * Groups change entries by the event that triggered them and orders the groups by size. Each
 * change is sized by the absolute value of its deviation_stddev; changes with a truthy event_ref
 * join one bucket per distinct ref, and the rest stay ungrouped. Each bucket is sorted largest
 * first and its first change becomes the primary; the groups follow in descending primary size,
 * and each ungrouped change is appended last, in input order, as a one-change group with a null
 * event_ref.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/record.h"
#include "core/truthy.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran {

namespace {

double size_of(const core::json& change) {
  return std::fabs(core::required_number(change, "deviation_stddev", "change entry"));
}

struct Sized {
  const core::json* change;
  double size;
};

void sort_largest_first(std::vector<Sized>& changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const Sized& a, const Sized& b) { return a.size > b.size; });
}

core::json make_group(const core::json& event_ref, const std::vector<Sized>& sorted) {
  std::vector<core::json> families;
  core::json changes = core::json::array();
  for (const Sized& s : sorted) {
    families.push_back(core::required(*s.change, "family", "change entry"));
    changes.push_back(*s.change);
  }
  // families ends up distinct and ascending, whatever order the changes came in.
  std::sort(families.begin(), families.end());
  families.erase(std::unique(families.begin(), families.end()), families.end());
  core::json group = core::json::object();
  group["event_ref"] = event_ref;
  group["primary"] = changes.front();
  group["families"] = families;
  group["changes"] = std::move(changes);
  group["signal_count"] = sorted.size();
  return group;
}

}  // namespace

core::json Veltran::_group_by_trigger_event(const core::json& changes) const {
  core::as_list(changes, "changes");
  struct Bucket {
    const core::json* event_ref;
    std::vector<Sized> changes;
  };
  std::vector<Bucket> buckets;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Sized> ungrouped;
  for (const core::json& change : changes) {
    const Sized sized{&change, size_of(change)};
    auto ref = change.find("event_ref");
    if (ref == change.end() || !core::truthy(*ref)) {
      ungrouped.push_back(sized);
      continue;
    }
    // Refs are compared by canonical text, and buckets keep the order in which their refs first
    // appear.
    auto [it, fresh] = index.emplace(core::to_canonical(*ref), buckets.size());
    if (fresh) buckets.push_back({&*ref, {}});
    buckets[it->second].changes.push_back(sized);
  }

  std::vector<std::pair<double, core::json>> groups;
  for (Bucket& bucket : buckets) {
    sort_largest_first(bucket.changes);
    // A bucket is only created along with its first change, so front() exists and is its largest.
    groups.emplace_back(bucket.changes.front().size, make_group(*bucket.event_ref, bucket.changes));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  core::json out = core::json::array();
  for (auto& g : groups) out.push_back(std::move(g.second));
  for (const Sized& s : ungrouped) out.push_back(make_group(nullptr, {s}));
  return out;
}

}  // namespace veltran
