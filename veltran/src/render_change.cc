// A value for display, and the block of lines that shows one change in the
// human summary.
#include <string>

#include "core/errors.h"
#include "core/numfmt.h"
#include "core/record.h"
#include "render_text.h"
#include "tavren/friendly.h"
#include "values.h"
#include "veltran/veltran.h"
#include "workdir/families.h"

namespace veltran {

namespace {

// Phrases arrive in sentence case whatever the source: the first character
// upper case, the rest lower. The phrases are ASCII; other bytes pass as they
// are.
std::string capitalised(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string Veltran::_fmt_value(std::string_view metric, const core::json& value) {
  // The metric table says which shares of 1 read best as percentages; other
  // fractions (failure_rate, line_rate, ...) keep their decimals, as people
  // are used to seeing them.
  if (workdir::shown_as_percentage(metric)) {
    const double v = core::as_number(value, [metric] { return "the value of '" + std::string(metric) + "'"; });
    // A little above 1 still reads as a share (rounding in phase 2); far
    // above, the value is no share and is shown as it is.
    return v <= 1.01 ? core::format_percent(v, 1) : core::format_sig4(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    return v < 1 ? core::format_fixed(v, 2) : core::format_sig4(v);
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();  // an integer, in full
  return core::plain_text(value);
}

void Veltran::_append_change_lines(std::vector<std::string>& lines, const core::json& change,
                                   std::string_view indent) {
  const std::string what = render::change_name(change);
  core::as_map(change, what);
  const std::string& family = core::as_text(core::required(change, "family", what), what + " family");
  const std::string& metric = core::as_text(core::required(change, "metric", what), what + " metric");
  const core::json& centre = render::centre(change, what);
  const core::json& deviation = core::required(change, "deviation_stddev", what);
  const core::json& current = core::required(change, "current", what);
  const std::string ind(indent);

  std::string first = ind;
  first.append(render::one_line(family_label(family))).append(" / ").append(render::one_line(metric_label(metric)));
  first.append("  [").append(render::risk_label(deviation)).append("]");

  std::string second = ind + "   " + capitalised(tavren::friendly::relative_change(current, centre));
  second.append(" (now ").append(_fmt_value(metric, current)).append(")");

  const auto insight = tavren::friendly::metric_insight(metric, render::direction(change, what));

  lines.push_back(std::move(first));
  lines.push_back(std::move(second));
  if (insight && !insight->empty()) lines.push_back(ind + "   \u2192 " + *insight);
}

}  // namespace veltran
