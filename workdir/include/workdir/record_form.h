// The maps that a Phase 2 signal and its Phase 3 explanation have in common,
// written in the work directory's indented form: "baseline" (mean, stddev,
// median, mad) and "deviation" (measure, unit, degenerate), keys in the order
// both files give them. Each value is written by IndentedWriter::number, so a
// value keeps the kind (integer or real) its caller holds it in.
#pragma once

#include <string_view>

#include "core/indented_writer.h"

namespace workdir {

// Writes the "baseline" entry of the open map.
template <typename Mean, typename Stddev, typename Median, typename Mad>
void write_baseline(core::IndentedWriter& w, const Mean& mean, const Stddev& stddev, const Median& median,
                    const Mad& mad) {
  w.key("baseline");
  w.begin_map();
  w.key("mean");
  w.number(mean);
  w.key("stddev");
  w.number(stddev);
  w.key("median");
  w.number(median);
  w.key("mad");
  w.number(mad);
  w.end_map();
}

// Writes the "deviation" entry of the open map.
template <typename Measure>
void write_deviation(core::IndentedWriter& w, const Measure& measure, std::string_view unit, bool degenerate) {
  w.key("deviation");
  w.begin_map();
  w.key("measure");
  w.number(measure);
  w.key("unit");
  w.text(unit);
  w.key("degenerate");
  w.boolean(degenerate);
  w.end_map();
}

}  // namespace workdir
