// Phase 3: gives every Phase 2 signal of a work directory one plain-English
// explanation and writes them all to phase3/explanations.json.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "dravik/explanation.h"
#include "workdir/families.h"

namespace dravik {

// Signal family -> signal file in phase2/, in reading order: explanations
// follow this order whatever files exist. All ten rows of the family table.
inline constexpr auto SIGNAL_FILES = workdir::signal_files<workdir::kFamilyCount>();

// The two plain-language operations a sentence needs. Held as a pair so that
// tests can answer (and count) in place of tavren::friendly.
struct Wording {
  // The phrase comparing an observed value with its centre (which may be null).
  std::function<std::string(const core::json& value, const core::json& centre)> relative_change;
  // The insight for a metric moving "up" or "down"; nullopt or "" for none.
  std::function<std::optional<std::string>(const core::json& metric, const core::json& direction)>
      metric_insight;
  // Whether both may be called from several threads at once: a run then
  // explains on all cores. Left false, a run asks from one thread, in signal
  // order.
  bool any_thread = false;

  // tavren::friendly's operations (stateless, so any_thread).
  static Wording Default();
};

// The phase-3 engine. Holds only its paths and wording; every run reads the
// signal files anew and replaces explanations.json whole, or writes nothing
// when it fails. A run spreads its work over the machine's cores when the
// wording allows it (Wording::any_thread). Not thread-safe: one thread per
// instance.
class Dravik {
 public:
  // Creates <tvn_dir>/phase3 (with parents) at once.
  explicit Dravik(std::filesystem::path tvn_dir, Wording wording = Wording::Default());

  Dravik(const Dravik&) = delete;
  Dravik& operator=(const Dravik&) = delete;

  // ---- What the driver runs.

  // Explains every signal, in signal order, writes the list to
  // phase3/explanations.json and returns it. Throws core::NotFoundError when no
  // signal file holds a signal; every other error (a bad file, a signal missing
  // a key) reaches the caller and nothing is written. The file is written as
  // the explanations are made, never held whole.
  Explanations run() const;

  const std::filesystem::path& tvn_dir() const { return tvn_dir_; }
  const std::filesystem::path& phase2_path() const { return phase2_path_; }
  const std::filesystem::path& output_path() const { return output_path_; }

  // ---- The operations the Parts name, for tests and tools. run() reads
  // each signal shaped as phase 2 writes it into values and explains it
  // from them (explainer.cc); the three below explain a signal as a JSON
  // record, which run() does for a signal of any other shape, with the same
  // sentences (the tests hold both forms to the same bytes).

  // The summary sentence of one signal. Calls relative_change and
  // metric_insight exactly once each, whichever sentence it builds. Throws
  // core::TypeError for a signal that is no map, and what the signal rules
  // throw for one they refuse (workdir::check_signal), before either call.
  std::string _template(const core::json& signal) const;
  // The centre of the baseline: its median when the MAD is above 0, else its
  // mean. The two rules read a signal as the signal rules pass it (a
  // baseline map with a mean, numbers), and check none of its keys.
  static core::json _get_median(const core::json& signal);
  // "up" when the observed value is at or above the centre, else "down"; a
  // centre of 0 counts only strictly positive values as "up".
  static std::string _direction(const core::json& signal);

  // Two that run() does not call: it reads its signal files into values
  // (SignalReader, explainer.h) and hashes the explanation's canonical text
  // as it writes it.

  // All signals of the existing signal files, in SIGNAL_FILES order, as JSON
  // records. Throws as the reader of signal files, and core::TypeError
  // naming the file and element for an element that is not a map.
  core::json _load_signals() const;
  // SHA-256 (64 lowercase hex digits) of the canonical JSON of `data`.
  static std::string _hash(const core::json& data);

 private:
  std::filesystem::path tvn_dir_;
  std::filesystem::path phase2_path_;
  std::filesystem::path output_path_;
  Wording wording_;
};

}  // namespace dravik
