// The accepted-deviations file on any bytes. Reading it either gives checked
// entries or fails with an error of this system (a parse, type or key error);
// every question asked of a file that loads is answered; removing the expired
// entries removes only entries with an expiry, leaves a file that loads to the
// others in order, and leaves nothing expired for a second clean-up. Anything
// else is a finding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/json.h"
#include "tavren/accepted.h"
#include "finding.h"

namespace {

namespace fs = std::filesystem;
using core::json;

// One folder per process, made once, removed at exit.
const fs::path& folder() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "accepted_fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) finding("no temporary folder");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder(), ignored);
    });
    return fs::path(pattern);
  }();
  return path;
}

// A fixed clock, so that the same input expires the same entries on every run.
void fix_clock() {
  static const bool done = [] {
    core::set_clock([] { return core::TimePoint(std::chrono::seconds(1781049600)); });  // 2026-06-10T00:00:00Z
    return true;
  }();
  (void)done;
}

// The load of `accepted`, or nullopt when the file is refused with one of the
// errors the load promises. Any other exception escapes: a finding.
std::optional<json> load(const tavren::accepted::AcceptedDeviations& accepted) {
  try {
    return accepted.load();
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fix_clock();
  const fs::path& dir = folder();
  core::write_file_atomic(dir / "accepted_deviations.json",
                          std::string_view(reinterpret_cast<const char*>(data), size));
  tavren::accepted::AcceptedDeviations accepted(dir);
  const std::optional<json> entries = load(accepted);
  if (!entries) return 0;
  if (!entries->is_array()) finding("a load gives no list");

  // Each entry's own family and metric, in its own context, and a context
  // that no constraint can meet: answered, never thrown.
  const std::vector<std::string> commits{"c1", "c2", "c3"};
  for (const json& entry : *entries) {
    const std::string& family = entry.at("family").get_ref<const std::string&>();
    const std::string& metric = entry.at("metric").get_ref<const std::string&>();
    const auto text = [&](const char* key) {
      auto it = entry.find(key);
      return it == entry.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    const bool bare = accepted.is_accepted_in_context(family, metric);
    accepted.is_accepted_in_context(family, metric, text("commit"), text("since"), commits);
    accepted.is_accepted_in_context(family, metric, "c2", "2026-06-10T00:00:00Z", commits);
    // With no constraint at all, an entry accepts its own family and metric.
    bool unconstrained = true;
    for (const char* key : {"commit", "from_commit", "to_commit", "since", "until"}) {
      if (!text(key).empty()) unconstrained = false;
    }
    if (unconstrained && !bare) finding("an entry without constraints does not accept its own metric");
  }

  // Expiry: the file afterwards holds the entries that were not removed, in
  // order, and each removed one had an expiry.
  const std::string before = core::read_file(dir / "accepted_deviations.json");
  const std::size_t removed = accepted.cleanup_expired();
  const std::optional<json> after = load(accepted);
  if (!after) finding("the file rewritten by cleanup_expired does not load");
  if (after->size() + removed != entries->size()) finding("cleanup_expired counts another number of entries");
  std::size_t next = 0;
  for (const json& entry : *entries) {
    if (next < after->size() && (*after)[next] == entry) {
      ++next;
      continue;
    }
    auto it = entry.find("expires_at");
    if (it == entry.end() || it->is_null() || it->get_ref<const std::string&>().empty()) {
      finding("cleanup_expired removed an entry without an expiry");
    }
  }
  if (next != after->size()) finding("the rewritten file holds other entries than the kept ones");
  if (removed == 0 && core::read_file(dir / "accepted_deviations.json") != before) {
    finding("cleanup_expired rewrote a file without expired entries");
  }
  if (accepted.cleanup_expired() != 0) finding("a second clean-up finds more expired entries");
  return 0;
}
