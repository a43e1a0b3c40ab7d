/*
 * Turns a list of signal records into components of family, metric and direction, keeping only
 * signals whose deviation measure passes the threshold on either side, then hashes those
 * components into a fingerprint. signals_to_components checks the shape of each signal, skips
 * degenerate ones and those with a null measure, and asks classify_direction for a direction.
 * compute_fingerprint sorts the components before hashing, so the same components in any order
 * give the same fingerprint.
 */
#include "sondrel/fingerprint.h"

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "core/hash.h"
#include "core/number.h"
#include "core/truthy.h"

namespace sondrel {

namespace {

// Returns a reference into `signal`, valid only while the signal lives; `index` numbers the signal
// in error messages.
const std::string& text_field(const core::json& signal, const char* key, std::size_t index) {
  auto it = signal.find(key);
  if (it == signal.end()) throw core::KeyError(key, "signal " + std::to_string(index));
  if (!it->is_string())
    throw core::TypeError("signal " + std::to_string(index) + ": '" + key + "' must be a text, not " +
                          it->type_name());
  return it->get_ref<const std::string&>();
}

}  // namespace

// The comparisons are strict: with threshold 3.5, a deviation of 3.5 is unchanged, 3.6 increased
// and -4 decreased. A NaN deviation fails both tests and reads as unchanged.
std::string_view classify_direction(double deviation, double threshold, std::string_view unit) {
  if (unit == "degenerate") return "unchanged";
  if (deviation > threshold) return "increased";
  if (deviation < -threshold) return "decreased";
  return "unchanged";
}

std::vector<Component> signals_to_components(const core::json& signals, double threshold) {
  if (!signals.is_array())
    throw core::TypeError(std::string("signals must be a list, not ") + signals.type_name());
  // A signal without a deviation is read as an empty map: its measure is 0.0 and its unit is
  // "modified_zscore".
  static const core::json kNoDeviation = core::json::object();
  std::vector<Component> components;
  std::size_t index = 0;
  for (const core::json& signal : signals) {
    if (!signal.is_object())
      throw core::TypeError("signal " + std::to_string(index) + " must be a map, not " + signal.type_name());
    auto dev_it = signal.find("deviation");
    const core::json& deviation = dev_it == signal.end() ? kNoDeviation : *dev_it;
    if (!deviation.is_object())
      throw core::TypeError("signal " + std::to_string(index) + ": 'deviation' must be a map, not " +
                            deviation.type_name());

    auto degenerate = deviation.find("degenerate");
    if (degenerate != deviation.end() && core::truthy(*degenerate)) {
      // The index is advanced before every skip so that later errors name the signal's true
      // position in the list.
      ++index;
      continue;
    }
    auto measure_it = deviation.find("measure");
    double measure = 0.0;
    if (measure_it != deviation.end()) {
      // A null measure skips the signal, while a missing one counts as 0.0.
      if (measure_it->is_null()) {
        ++index;
        continue;
      }
      measure = core::Number::from_json(*measure_it, "deviation").as_double();
    }
    std::string_view unit = "modified_zscore";
    auto unit_it = deviation.find("unit");
    if (unit_it != deviation.end()) {
      if (!unit_it->is_string())
        throw core::TypeError("signal " + std::to_string(index) + ": unit must be a text, not " +
                              unit_it->type_name());
      unit = unit_it->get_ref<const std::string&>();
    }

    std::string_view direction = classify_direction(measure, threshold, unit);
    if (direction != "unchanged") {
      // engine_id and metric are required only of signals that moved, so an unchanged signal
      // without them passes.
      const std::string& family = text_field(signal, "engine_id", index);
      const std::string& metric = text_field(signal, "metric", index);
      components.push_back(Component{family, metric, std::string(direction)});
    }
    ++index;
  }
  return components;
}

std::string compute_fingerprint(const std::vector<Component>& signal_components) {
  std::vector<const Component*> sorted;
  sorted.reserve(signal_components.size());
  for (const Component& c : signal_components) sorted.push_back(&c);
  // Pointers are sorted, not copies. Equal components are all kept, so a repeated component
  // changes the fingerprint.
  std::sort(sorted.begin(), sorted.end(), [](const Component* a, const Component* b) { return *a < *b; });

  core::json canonical = core::json::array();
  for (const Component* c : sorted) canonical.push_back(core::json::array({c->family, c->metric, c->direction}));
  return core::content_hash16(canonical);
}

}  // namespace sondrel
