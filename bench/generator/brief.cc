#include "brief.h"

#include <array>
#include <cstddef>

namespace gen {

namespace {

// Enough passing cases that a brief test report is still a report of its
// slowest tests, as the adapters keep them; the rest of the size goes.
constexpr std::size_t kPassingCasesKept = 10;

struct Details {
  std::string_view source_type;
  std::array<const char*, 2> keys;  // nullptr pads
};

// What each source type reports beyond what the phases read; the totals of
// each (stats, asset_count, summary, structure, diff) stay in the payload.
constexpr Details kDetails[] = {
    {"git", {"file_stats", nullptr}},
    {"github_actions", {"jobs", nullptr}},
    {"coverage_xml", {"packages", nullptr}},
    {"pip", {"changes", nullptr}},
    {"npm", {"changes", nullptr}},
    {"openapi", {"changed_endpoints", nullptr}},
    {"github_releases", {"assets", "body"}},
    {"terraform", {"changed_resources", "providers"}},
    {"sentry", {"stacktrace", nullptr}},
};

void keep_slowest_passing(core::json& cases) {
  std::size_t passing = 0;
  core::json kept = core::json::array();
  for (core::json& item : cases) {
    if (item.at("status") == "passed" && ++passing > kPassingCasesKept) continue;
    kept.push_back(std::move(item));
  }
  cases = std::move(kept);
}

}  // namespace

void drop_details(std::string_view source_type, core::json& payload) {
  if (source_type == "junit_xml") {
    keep_slowest_passing(payload.at("cases"));
    return;
  }
  for (const Details& row : kDetails) {
    if (row.source_type != source_type) continue;
    for (const char* key : row.keys) {
      if (key != nullptr) payload.erase(key);
    }
  }
}

}  // namespace gen
