// What a run reads of phases 2 and 3.
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/parallel.h"
#include "core/truthy.h"
#include "dravik/explanations.h"
#include "sondrel/sondrel.h"

namespace sondrel {

namespace {

namespace fs = std::filesystem;

// The keys phase 4 reads of a signal; the rest of each signal is checked by
// the reader but never built.
const core::JsonFilter kDeviationKeys{{{"measure", nullptr}, {"unit", nullptr}, {"degenerate", nullptr}}};
const core::JsonFilter kSignalKeys{
    {{"engine_id", nullptr}, {"metric", nullptr}, {"deviation", &kDeviationKeys}, {"event_ref", nullptr}}};

const core::JsonFilter kExplanationKeys{{{"signal_ref", nullptr}, {"summary", nullptr}}};
const core::JsonFilter kNoKeys{};

bool anything_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// An empty map or text holds no records; any other value that is not a list
// is a malformed file.
bool holds_nothing(const core::json& value) {
  return (value.is_object() && value.empty()) || (value.is_string() && value.get_ref<const std::string&>().empty());
}

[[noreturn]] void not_a_list(const fs::path& path, const core::json& value, const char* what) {
  throw core::TypeError(path.string() + " must hold a list of " + what + ", not " + value.type_name());
}

// The explanations of the file at `path` in file order, each built under
// `element`, or nullopt when there is none to read. The file is read block by
// block and parsed on the workers, so neither its whole text nor the keys
// that are not kept are ever held: on a large project the file is hundreds of
// megabytes. `keep` false checks every element without keeping any.
std::optional<std::vector<core::json>> read_explanations(const fs::path& path, const core::JsonFilter& element,
                                                         bool keep) {
  if (!anything_at(path)) return std::nullopt;
  struct Piece {
    std::vector<core::json> kept;
    std::size_t bad_index = 0;  // the piece's first element that is no map
    const char* bad_type = nullptr;
  };
  std::vector<Piece> pieces;
  const core::json rest = dravik::load_explanations_in_pieces(
      path, element, core::worker_count(), pieces, [keep](Piece& p, std::size_t index, core::json&& e) {
        if (p.bad_type != nullptr) return;
        if (!e.is_object()) {
          p.bad_index = index;
          p.bad_type = e.type_name();
        } else if (keep) {
          p.kept.push_back(std::move(e));
        }
      });
  if (holds_nothing(rest)) return std::nullopt;
  if (!rest.is_array()) not_a_list(path, rest, "explanations");
  std::vector<core::json> list;
  for (Piece& p : pieces) {
    if (p.bad_type != nullptr)
      throw core::TypeError(path.string() + ": explanation " + std::to_string(p.bad_index) + " must be a map, not " +
                            p.bad_type);
    if (list.empty()) {
      list = std::move(p.kept);
    } else {
      list.insert(list.end(), std::make_move_iterator(p.kept.begin()), std::make_move_iterator(p.kept.end()));
    }
  }
  return list;
}

// One signal file's signals: a list, or an empty one for an empty map or text.
core::json read_signal_file(const fs::path& path) {
  core::json list = core::read_json_list_file(path, kSignalKeys);
  if (holds_nothing(list)) return core::json::array();
  if (!list.is_array()) not_a_list(path, list, "signals");
  return list;
}

}  // namespace

bool Sondrel::_any_signal_file() const {
  for (const auto& [family, file] : SIGNAL_FILES) {
    if (anything_at(phase2_path_ / file)) return true;
  }
  return false;
}

core::json Sondrel::_load_all_signals() const {
  // The files are parsed side by side; their signals are joined, and the
  // first failure raised, in table order, as a file-by-file read would.
  std::vector<std::future<core::json>> reads;
  for (const auto& [family, file] : SIGNAL_FILES) {
    const fs::path path = phase2_path_ / file;
    if (!anything_at(path)) continue;
    reads.push_back(std::async(std::launch::async, read_signal_file, path));
  }
  core::json signals = core::json::array();
  for (auto& read : reads) {
    core::json list = read.get();
    if (signals.empty()) {
      signals = std::move(list);
    } else {
      for (core::json& signal : list) signals.push_back(std::move(signal));
    }
  }
  return signals;
}

ExplanationsByRef Sondrel::_load_explanations() const {
  ExplanationsByRef by_ref;
  std::optional<std::vector<core::json>> list =
      read_explanations(phase3_path_ / "explanations.json", kExplanationKeys, true);
  if (!list) return by_ref;
  by_ref.reserve(list->size());
  for (core::json& e : *list) {
    auto ref = e.find("signal_ref");
    if (ref == e.end() || !core::truthy(*ref)) continue;
    core::json key = *ref;
    by_ref.insert_or_assign(std::move(key), std::move(e));
  }
  return by_ref;
}

void Sondrel::_check_explanations() const {
  read_explanations(phase3_path_ / "explanations.json", kNoKeys, false);
}

}  // namespace sondrel
