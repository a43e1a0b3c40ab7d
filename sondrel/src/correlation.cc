// Correlation and direction statistics of aligned series.
#include <algorithm>

#include "core/stats.h"
#include "log.h"
#include "sondrel/fingerprint.h"
#include "sondrel/sondrel.h"

namespace sondrel {

double Sondrel::_pearson(std::span<const core::Number> xs, std::span<const core::Number> ys) {
  const std::size_t n = xs.size();
  if (n < 2) return 0.0;
  // Exact means and spreads: a constant series must have a spread of exactly
  // 0, which a running sum of rounded terms does not give (0.1 three times).
  const core::MeanPstdev x = core::exact_mean_pstdev(xs);
  const core::MeanPstdev y = core::exact_mean_pstdev(ys);
  const double sx = x.pstdev, sy = y.pstdev;
  if (sx == 0.0 || sy == 0.0) {
    log_printf(spdlog::level::debug, "Pearson returned 0.0: constant series (sx=%.4f, sy=%.4f, n=%d)", sx, sy, n);
    return 0.0;
  }
  const double mx = x.mean.as_double(), my = y.mean.as_double();
  double cov = 0.0;
  for (std::size_t i = 0; i < std::min(n, ys.size()); ++i) cov += (xs[i].as_double() - mx) * (ys[i].as_double() - my);
  cov /= static_cast<double>(n);
  return cov / (sx * sy);
}

std::string_view Sondrel::_predominant_direction(std::span<const AlignedEntry> entries, double threshold) {
  std::size_t increased = 0, decreased = 0;
  for (const AlignedEntry& entry : entries) {
    // The direction is worked out again from the deviation, with the default
    // unit: the entry's own direction may come from another unit or threshold.
    const std::string_view direction = classify_direction(entry.deviation.as_double(), threshold);
    if (direction == "increased") ++increased;
    if (direction == "decreased") ++decreased;
  }
  if (increased > decreased) return "increased";
  if (decreased > increased) return "decreased";
  return "unchanged";
}

}  // namespace sondrel
