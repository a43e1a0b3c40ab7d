/*
 * Turns family and metric keys into display labels by a linear search of FAMILY_LABELS or
 * METRIC_LABELS. A key with no matching row comes back unchanged.
 */
#include "veltran/tables.h"

#include <algorithm>

namespace veltran {

namespace {
template <std::size_t N>
std::string_view label(const std::array<Row, N>& table, std::string_view key) {
  auto it = std::find_if(table.begin(), table.end(), [&](const Row& row) { return row.first == key; });
  // The fallback is a view of the caller's own text, so it is valid only as long as that text
  // lives.
  return it == table.end() ? key : it->second;
}
}  // namespace

std::string_view family_label(std::string_view family) { return label(FAMILY_LABELS, family); }
std::string_view metric_label(std::string_view metric) { return label(METRIC_LABELS, metric); }

}  // namespace veltran
