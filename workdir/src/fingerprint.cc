/*
 * Turns signals into direction components and hashes them into a fingerprint. Degenerate signals
 * and those with a null measure are skipped, each other deviation is classified against the
 * threshold, and only increased or decreased ones are kept; the components are sorted before
 * hashing, so input order does not change it.
 */
#include "workdir/fingerprint.h"

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "core/hash.h"
#include "core/number.h"
#include "core/record.h"
#include "core/truthy.h"
#include "workdir/signal_fields.h"

namespace workdir {

std::string_view classify_direction(double deviation, double threshold, std::string_view unit) {
  if (unit == "degenerate") return "unchanged";
  // The comparisons are strict: with threshold 2, a deviation of 2.0 is unchanged, 2.1 increased
  // and -2.1 decreased.
  if (deviation > threshold) return "increased";
  if (deviation < -threshold) return "decreased";
  return "unchanged";
}

std::vector<Component> signals_to_components(const core::json& signals, double threshold,
                                             const RecordPlaces* places) {
  core::as_list(signals, "signals");
  std::vector<Component> components;
  // index counts every signal, skipped ones included, so places names the right element.
  std::size_t index = 0;
  for (const core::json& signal : signals) {
    const core::json& deviation = signal_deviation(signal, index, places);

    auto degenerate = deviation.find("degenerate");
    if (degenerate != deviation.end() && core::truthy(*degenerate)) {
      ++index;
      continue;
    }
    auto measure_it = deviation.find("measure");
    // A deviation without a measure key counts as 0.0, which is unchanged for any threshold of
    // zero or more.
    double measure = 0.0;
    if (measure_it != deviation.end()) {
      if (measure_it->is_null()) {
        ++index;
        continue;
      }
      measure = signal_measure(*measure_it, index, places).as_double();
    }
    const std::string_view unit = deviation_unit(deviation, index, places);

    std::string_view direction = classify_direction(measure, threshold, unit);
    if (direction != "unchanged") {
      const std::string& family = signal_text(signal, "engine_id", index, places);
      const std::string& metric = signal_text(signal, "metric", index, places);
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
  // Sorted through pointers so no component is copied.
  std::sort(sorted.begin(), sorted.end(), [](const Component* a, const Component* b) { return *a < *b; });

  core::json canonical = core::json::array();
  // Each component is hashed as a [family, metric, direction] triple.
  for (const Component* c : sorted) canonical.push_back(core::json::array({c->family, c->metric, c->direction}));
  return core::content_hash16(canonical);
}

}  // namespace workdir
