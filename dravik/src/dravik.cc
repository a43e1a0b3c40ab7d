#include "dravik/dravik.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "fields.h"
#include "tavren/friendly.h"

namespace dravik {

namespace fs = std::filesystem;
using core::json;

Wording Wording::Default() {
  return Wording{&tavren::friendly::relative_change, &tavren::friendly::metric_insight};
}

Dravik::Dravik(fs::path tvn_dir, Wording wording)
    : tvn_dir_(std::move(tvn_dir)),
      phase2_path_(tvn_dir_ / "phase2"),
      output_path_(tvn_dir_ / "phase3"),
      wording_(std::move(wording)) {
  fs::create_directories(output_path_);
}

json Dravik::_load_signals() const {
  json signals = json::array();
  for (const auto& [family, name] : SIGNAL_FILES) {
    const fs::path path = phase2_path_ / name;
    // The throwing form: a file we may not even look at is an error, not a
    // family without signals.
    if (!fs::exists(path)) continue;
    const json data = core::read_json_file(path);
    // An empty map or an empty text stands for "no signals".
    if (data.is_object() && data.empty()) continue;
    if (data.is_string() && data.get_ref<const std::string&>().empty()) continue;
    if (!data.is_array()) {
      throw core::TypeError(path.string() + ": a signal file must hold a list, not " + data.type_name());
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (!data[i].is_object()) {
        throw core::TypeError(path.string() + ": signal " + std::to_string(i) + " must be a map, not " +
                              data[i].type_name());
      }
      signals.push_back(data[i]);
    }
  }
  return signals;
}

std::string Dravik::_hash(const json& data) { return core::content_hash(data); }

json Dravik::explain(const json& signal) const {
  const std::string where = "signal";
  json explanation = json::object();
  explanation["engine_id"] = field(signal, "engine_id", where);
  explanation["source_type"] = field(signal, "source_type", where);
  auto ref = signal.find("event_ref");
  explanation["signal_ref"] = ref == signal.end() ? json(nullptr) : *ref;
  explanation["summary"] = _template(signal);
  json details = json::object();
  for (const char* key : {"metric", "observed", "baseline", "deviation"}) {
    details[key] = field(signal, key, where);
  }
  explanation["details"] = std::move(details);
  explanation["confidence"] = field(signal, "confidence", where);
  explanation["generated_at"] = core::now_text();
  explanation["explanation_id"] = _hash(explanation);
  return explanation;
}

json Dravik::run() const {
  const json signals = _load_signals();
  if (signals.empty()) {
    throw core::NotFoundError(
        "No Phase 2 signals found. Ensure Phase 2 has been run for at least one source family.");
  }
  json explanations = json::array();
  for (const json& signal : signals) explanations.push_back(explain(signal));
  core::write_file_atomic(output_path_ / "explanations.json", core::to_indented(explanations));
  return explanations;
}

}  // namespace dravik
