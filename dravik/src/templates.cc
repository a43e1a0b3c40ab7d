// The explanation sentences: one fixed sentence per metric, a generic one for
// any other metric, and a constant-baseline sentence for degenerate signals.
#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/number.h"
#include "core/numfmt.h"
#include "core/record.h"
#include "core/truthy.h"
#include "dravik/dravik.h"
#include "sentence.h"
#include "workdir/families.h"
#include "workdir/signal_fields.h"

namespace dravik {

using core::json;

namespace {

#define EM_DASH "\u2014"

constexpr std::string_view kLimitedHistory = " (based on limited history " EM_DASH " may change as more data arrives)";

// How a sentence shows the observed value: not at all, as stored, or with a
// fixed number of decimals (as a percentage for a metric that the metric
// table shows so).
enum class Shown { kNot, kPlain, kFixed0, kFixed1, kFixed2 };

struct MetricSentence {
  std::string_view metric;
  std::string_view opening;
  Shown shown;
  std::string_view middle;
  bool percentage;
};

// A row of the sentences, keyed to the metric table: a name that is no
// metric, or a percentage without decimals, does not compile.
consteval MetricSentence sentence(std::string_view metric, std::string_view opening, Shown shown,
                                  std::string_view middle) {
  if (!workdir::is_metric(metric)) throw std::invalid_argument("no metric is named so");
  const bool percentage = workdir::shown_as_percentage(metric);
  if (percentage && (shown == Shown::kNot || shown == Shown::kPlain)) {
    throw std::invalid_argument("a percentage is shown with decimals");
  }
  return {metric, opening, shown, middle, percentage};
}

constexpr MetricSentence kSentences[] = {
    sentence("files_touched", "This commit touched ", Shown::kPlain, " files " EM_DASH " "),
    sentence("dispersion", "This change is spread across many parts of the codebase " EM_DASH " ", Shown::kNot, ""),
    sentence("change_locality", "The change locality for this commit was ", Shown::kFixed2, " " EM_DASH " "),
    sentence("cochange_novelty_ratio", "The co-change novelty ratio was ", Shown::kFixed2, " " EM_DASH " "),
    sentence("run_duration", "This CI build took ", Shown::kFixed1, " seconds " EM_DASH " "),
    sentence("total_tests", "This test run executed ", Shown::kFixed0, " tests " EM_DASH " "),
    sentence("suite_duration", "The test suite completed in ", Shown::kFixed1, " seconds " EM_DASH " "),
    sentence("skip_rate", "The skip rate for this run was ", Shown::kFixed2, " " EM_DASH " "),
    sentence("dependency_count", "This snapshot has ", Shown::kFixed0, " dependencies " EM_DASH " "),
    sentence("max_depth", "The maximum dependency depth is ", Shown::kFixed0, " " EM_DASH " "),
    sentence("endpoint_count", "This schema version has ", Shown::kFixed0, " endpoints " EM_DASH " "),
    sentence("type_count", "This schema version defines ", Shown::kFixed0, " types " EM_DASH " "),
    sentence("field_count", "This schema version contains ", Shown::kFixed0, " fields " EM_DASH " "),
    sentence("schema_churn", "Schema churn was ", Shown::kFixed2, " " EM_DASH " "),
    sentence("release_cadence_hours", "This release came ", Shown::kFixed1,
             " hours after the previous one " EM_DASH " "),
    sentence("asset_count", "This release included ", Shown::kFixed0, " assets " EM_DASH " "),
    sentence("resource_count", "This configuration manages ", Shown::kFixed0, " resources " EM_DASH " "),
    sentence("resource_type_count", "This configuration uses ", Shown::kFixed0,
             " distinct resource types " EM_DASH " "),
    sentence("config_churn", "Configuration churn was ", Shown::kFixed0, " " EM_DASH " "),
    sentence("event_count", "This error has ", Shown::kFixed0, " occurrences " EM_DASH " "),
    sentence("user_count", "This error affected ", Shown::kFixed0, " users " EM_DASH " "),
    sentence("vulnerability_count", "This scan found ", Shown::kFixed0, " vulnerabilities " EM_DASH " "),
    sentence("critical_count", "This scan found ", Shown::kFixed0, " critical vulnerabilities " EM_DASH " "),
    sentence("fixable_ratio", "The fixable ratio is ", Shown::kFixed2, " " EM_DASH " "),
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
static_assert(std::all_of(std::begin(kYesNo), std::end(kYesNo),
                          [](const YesNoSentence& s) { return workdir::is_metric(s.metric); }));

#undef EM_DASH

const core::Number kZero = core::Number::of_int(0);

// `observed` is known to be a number (checked by _direction) by the time a
// sentence is built.
std::string show(const json& observed, const MetricSentence& s) {
  int decimals = 0;
  switch (s.shown) {
    case Shown::kNot:
      return "";
    case Shown::kPlain:
      return core::plain_text(observed);
    case Shown::kFixed0:
      decimals = 0;
      break;
    case Shown::kFixed1:
      decimals = 1;
      break;
    case Shown::kFixed2:
      decimals = 2;
      break;
  }
  const double value = observed.get<double>();
  return s.percentage ? core::format_percent(value, decimals) : core::format_fixed(value, decimals);
}

bool is_degenerate(const json& signal) {
  const json& deviation = signal.at("deviation");
  auto degenerate = deviation.find("degenerate");
  return degenerate != deviation.end() && core::truthy(*degenerate);
}

std::string constant_sentence(const json& metric, const json& observed, const json& value,
                              const json& window_size) {
  return "Metric '" + core::plain_text(metric) + "' was " + core::plain_text(observed) +
         ". Baseline was constant at " + core::format_sig4(value.get<double>()) + " across " +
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
        return std::string(s.opening) + show(observed, s) + std::string(s.middle) + change + ".";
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
                            const json& window_size, bool sufficient, const Worded& worded) {
  if (degenerate) return constant_sentence(metric, observed, shown, window_size);
  std::string sentence = base_sentence(metric, observed, worded.change);
  if (worded.insight && !worded.insight->empty()) {
    sentence += ' ';
    sentence += *worded.insight;
  }
  if (!sufficient) sentence += kLimitedHistory;
  return sentence;
}

// The two rules read the baseline and the observed value of a signal that
// the signal rules passed (workdir/record_rules.h), which hold what they read
// and of which kinds; they check nothing of their own.
json Dravik::_get_median(const json& signal) {
  const json& baseline = signal.at("baseline");
  auto median = baseline.find("median");
  auto mad = baseline.find("mad");
  if (median != baseline.end() && !median->is_null() && mad != baseline.end() && !mad->is_null() &&
      core::num_less(kZero, core::Number::from_json(*mad, "signal.baseline.mad"))) {
    return *median;
  }
  return baseline.at("mean");
}

std::string Dravik::_direction(const json& signal) {
  const core::Number value = core::Number::from_json(signal.at("observed"), "signal.observed");
  const json centre = _get_median(signal);
  if (centre.is_null()) return rises(value, nullptr) ? "up" : "down";
  const core::Number c = core::Number::from_json(centre, "signal baseline centre");
  return rises(value, &c) ? "up" : "down";
}

std::string Dravik::_template(const json& signal) const {
  // A signal given alone is refused by the signal rules, as the run refuses
  // one from a file.
  core::as_map(signal, "signal");
  workdir::check_signal(signal);
  return template_sentence(signal, wording_);
}

std::string template_sentence(const json& signal, const Wording& wording) {
  const json& metric = signal.at("metric");
  const json& observed = signal.at("observed");
  const json& baseline = signal.at("baseline");
  const json& window_size = signal.at("window").at("size");
  const json& status = signal.at("confidence").at("status");

  const json centre = Dravik::_get_median(signal);
  const std::string direction = Dravik::_direction(signal);
  const Worded worded = ask_wording(wording, metric, observed, centre, direction == "up");
  const bool degenerate = is_degenerate(signal);
  // Shown is the median the baseline reports (the mean only when it reports
  // none), not the centre of _get_median, which for a MAD of 0 is the mean.
  auto median = baseline.find("median");
  return finish_sentence(metric, observed, degenerate, median != baseline.end() ? *median : baseline.at("mean"),
                         window_size, status.is_string() && status.get_ref<const std::string&>() == "sufficient",
                         worded);
}

}  // namespace dravik
