// The explanation sentences: one fixed sentence per metric, a generic one for
// any other metric, and a constant-baseline sentence for degenerate signals.
#include <optional>
#include <string>
#include <string_view>

#include "core/number.h"
#include "core/numfmt.h"
#include "core/record.h"
#include "core/truthy.h"
#include "dravik/dravik.h"
#include "sentence.h"

namespace dravik {

using core::json;

namespace {

#define EM_DASH "\u2014"

constexpr std::string_view kLimitedHistory = " (based on limited history " EM_DASH " may change as more data arrives)";

enum class Shown { kNot, kPlain, kFixed0, kFixed1, kFixed2, kPercent2 };

struct MetricSentence {
  std::string_view metric;
  std::string_view opening;
  Shown shown;
  std::string_view middle;
};

constexpr MetricSentence kSentences[] = {
    {"files_touched", "This commit touched ", Shown::kPlain, " files " EM_DASH " "},
    {"dispersion", "This change is spread across many parts of the codebase " EM_DASH " ", Shown::kNot, ""},
    {"change_locality", "The change locality for this commit was ", Shown::kFixed2, " " EM_DASH " "},
    {"cochange_novelty_ratio", "The co-change novelty ratio was ", Shown::kFixed2, " " EM_DASH " "},
    {"run_duration", "This CI build took ", Shown::kFixed1, " seconds " EM_DASH " "},
    {"total_tests", "This test run executed ", Shown::kFixed0, " tests " EM_DASH " "},
    {"suite_duration", "The test suite completed in ", Shown::kFixed1, " seconds " EM_DASH " "},
    {"skip_rate", "The skip rate for this run was ", Shown::kPercent2, " " EM_DASH " "},
    {"dependency_count", "This snapshot has ", Shown::kFixed0, " dependencies " EM_DASH " "},
    {"max_depth", "The maximum dependency depth is ", Shown::kFixed0, " " EM_DASH " "},
    {"endpoint_count", "This schema version has ", Shown::kFixed0, " endpoints " EM_DASH " "},
    {"type_count", "This schema version defines ", Shown::kFixed0, " types " EM_DASH " "},
    {"field_count", "This schema version contains ", Shown::kFixed0, " fields " EM_DASH " "},
    {"schema_churn", "Schema churn was ", Shown::kFixed2, " " EM_DASH " "},
    {"release_cadence_hours", "This release came ", Shown::kFixed1, " hours after the previous one " EM_DASH " "},
    {"asset_count", "This release included ", Shown::kFixed0, " assets " EM_DASH " "},
    {"resource_count", "This configuration manages ", Shown::kFixed0, " resources " EM_DASH " "},
    {"resource_type_count", "This configuration uses ", Shown::kFixed0, " distinct resource types " EM_DASH " "},
    {"config_churn", "Configuration churn was ", Shown::kFixed0, " " EM_DASH " "},
    {"event_count", "This error has ", Shown::kFixed0, " occurrences " EM_DASH " "},
    {"user_count", "This error affected ", Shown::kFixed0, " users " EM_DASH " "},
    {"vulnerability_count", "This scan found ", Shown::kFixed0, " vulnerabilities " EM_DASH " "},
    {"critical_count", "This scan found ", Shown::kFixed0, " critical vulnerabilities " EM_DASH " "},
    {"fixable_ratio", "The fixable ratio is ", Shown::kPercent2, " " EM_DASH " "},
};

// Metrics that are a yes or a no: the sentence says which, without a phrase.
struct YesNoSentence {
  std::string_view metric;
  std::string_view yes;
  std::string_view no;
};

constexpr YesNoSentence kYesNo[] = {
    {"run_failed", "This CI build failed.", "This CI build succeeded."},
    {"is_prerelease", "This was a pre-release.", "This was a stable release."},
    {"is_unhandled", "This is an unhandled exception.", "This error is handled."},
};

#undef EM_DASH

const core::Number kZero = core::Number::of_int(0);

// `observed` is known to be a number (checked by _direction) by the time a
// sentence is built.
std::string show(const json& observed, Shown shown) {
  switch (shown) {
    case Shown::kNot:
      return "";
    case Shown::kPlain:
      return core::plain_text(observed);
    case Shown::kFixed0:
      return core::format_fixed(observed.get<double>(), 0);
    case Shown::kFixed1:
      return core::format_fixed(observed.get<double>(), 1);
    case Shown::kFixed2:
      return core::format_fixed(observed.get<double>(), 2);
    case Shown::kPercent2:
      return core::format_percent(observed.get<double>(), 2);
  }
  return "";
}

bool is_degenerate(const json& signal) {
  auto deviation = signal.find("deviation");
  if (deviation == signal.end()) return false;
  core::as_map(*deviation, "signal.deviation");
  auto degenerate = deviation->find("degenerate");
  return degenerate != deviation->end() && core::truthy(*degenerate);
}

std::string constant_sentence(const json& metric, const json& observed, const json& value, const char* name,
                              const json& window_size) {
  const double constant = core::as_number(value, [name] { return std::string("signal.baseline.") + name; });
  return "Metric '" + core::plain_text(metric) + "' was " + core::plain_text(observed) +
         ". Baseline was constant at " + core::format_sig4(constant) + " across " +
         core::plain_text(window_size) + " observations. No meaningful deviation.";
}

std::string base_sentence(const json& metric, const json& observed, const std::string& change) {
  if (metric.is_string()) {
    const auto& name = metric.get_ref<const std::string&>();
    for (const YesNoSentence& s : kYesNo) {
      if (s.metric == name) {
        return std::string(core::num_less(kZero, core::Number::from_json(observed)) ? s.yes : s.no);
      }
    }
    for (const MetricSentence& s : kSentences) {
      if (s.metric == name) {
        return std::string(s.opening) + show(observed, s.shown) + std::string(s.middle) + change + ".";
      }
    }
  }
  return "Metric '" + core::plain_text(metric) + "' was " + core::plain_text(observed) + " \u2014 " + change +
         ".";
}

const json kUp("up");
const json kDown("down");

}  // namespace

bool rises(const core::Number& value, const core::Number* centre) {
  // With no usual level to compare against, only a positive value is a rise.
  if (centre == nullptr || core::num_equal(*centre, kZero)) return core::num_less(kZero, value);
  return core::num_less(*centre, value) || core::num_equal(*centre, value);
}

Worded ask_wording(const Wording& wording, const json& metric, const json& observed, const json& centre, bool up) {
  // Both are asked for every signal, also when the sentence uses neither, so
  // that the wording component sees every signal exactly once.
  Worded worded;
  worded.change = wording.relative_change(observed, centre);
  worded.insight = wording.metric_insight(metric, up ? kUp : kDown);
  return worded;
}

std::string finish_sentence(const json& metric, const json& observed, bool degenerate, const json& shown,
                            const char* shown_name, const json& window_size, bool sufficient,
                            const Worded& worded) {
  if (degenerate) return constant_sentence(metric, observed, shown, shown_name, window_size);
  std::string sentence = base_sentence(metric, observed, worded.change);
  if (worded.insight && !worded.insight->empty()) {
    sentence += ' ';
    sentence += *worded.insight;
  }
  if (!sufficient) sentence += kLimitedHistory;
  return sentence;
}

json Dravik::_get_median(const json& signal) {
  const json& baseline =
      core::as_map(core::required(core::as_map(signal, "signal"), "baseline", "signal"), "signal.baseline");
  auto median = baseline.find("median");
  auto mad = baseline.find("mad");
  if (median != baseline.end() && !median->is_null() && mad != baseline.end() && !mad->is_null() &&
      core::num_less(kZero, core::Number::from_json(*mad, "signal.baseline.mad"))) {
    return *median;
  }
  return core::required(baseline, "mean", "signal.baseline");
}

std::string Dravik::_direction(const json& signal) {
  const json& observed = core::required(core::as_map(signal, "signal"), "observed", "signal");
  core::as_number(observed, "signal.observed");
  const core::Number value = core::Number::from_json(observed, "signal.observed");
  const json centre = _get_median(signal);
  if (centre.is_null()) return rises(value, nullptr) ? "up" : "down";
  const core::Number c = core::Number::from_json(centre, "signal baseline centre");
  return rises(value, &c) ? "up" : "down";
}

std::string Dravik::_template(const json& signal) const { return template_sentence(signal, wording_); }

std::string template_sentence(const json& signal, const Wording& wording) {
  core::as_map(signal, "signal");
  const json& metric = core::required(signal, "metric", "signal");
  const json& observed = core::required(signal, "observed", "signal");
  const json& baseline = core::required(signal, "baseline", "signal");
  core::required(core::as_map(baseline, "signal.baseline"), "mean", "signal.baseline");
  const json& window = core::as_map(core::required(signal, "window", "signal"), "signal.window");
  const json& window_size = core::required(window, "size", "signal.window");
  const json& confidence = core::as_map(core::required(signal, "confidence", "signal"), "signal.confidence");
  const json& status = core::required(confidence, "status", "signal.confidence");

  const json centre = Dravik::_get_median(signal);
  const std::string direction = Dravik::_direction(signal);
  const Worded worded = ask_wording(wording, metric, observed, centre, direction == "up");
  const bool degenerate = is_degenerate(signal);
  // Shown is the median the baseline reports (the mean only when it reports
  // none), not the centre of _get_median, which for a MAD of 0 is the mean.
  const bool has_median = baseline.contains("median");
  return finish_sentence(metric, observed, degenerate, has_median ? baseline["median"] : baseline["mean"],
                         has_median ? "median" : "mean", window_size,
                         status.is_string() && status.get_ref<const std::string&>() == "sufficient", worded);
}

}  // namespace dravik
