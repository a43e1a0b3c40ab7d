// Explanations without JSON trees. A signal shaped as phase 2 writes it (the
// nine keys with their kinds, the maps with exactly their keys in their order)
// is read into values, explained from them and written straight from them
// (its file entry through core::IndentedWriter, the writer of to_indented);
// anything else takes the record form, so both give the bytes that
// core::to_indented and core::to_canonical give for the record.

#include "explainer.h"

#include <algorithm>
#include <string>

#include "core/clock.h"
#include "core/errors.h"
#include "core/hash.h"
#include "core/indented_writer.h"
#include "core/record.h"
#include "sentence.h"
#include "workdir/record_form.h"
#include "workdir/signal_fields.h"

namespace dravik {

namespace fs = std::filesystem;
using core::json;

// Builds the record-form explanation as a tree. The id is hashed before explanation_id is added,
// so it covers the other seven keys (engine_id through generated_at) and never itself.
json explain_record(const json& signal, const Wording& wording) {
  // A signal that is no map is refused here, before check_signal or any at() reads it.
  core::as_map(signal, "signal");
  // A signal that phases 4 and 5 would refuse is refused here, named where
  // it lies, before anything is written from it; the signal rules require
  // every key copied below.
  workdir::check_signal(signal);
  // event_ref is optional. When it is absent, signal_ref becomes null instead of at() throwing.
  auto ref = signal.find("event_ref");
  json explanation = json::object();
  explanation["engine_id"] = signal.at("engine_id");
  explanation["source_type"] = signal.at("source_type");
  explanation["signal_ref"] = ref == signal.end() ? json(nullptr) : *ref;
  explanation["summary"] = template_sentence(signal, wording);
  json details = json::object();
  // Only these four keys of the signal reach details; any other key the signal carries is dropped.
  for (const char* key : {"metric", "observed", "baseline", "deviation"}) details[key] = signal.at(key);
  explanation["details"] = std::move(details);
  explanation["confidence"] = signal.at("confidence");
  // The time is taken when the signal is explained, so the id depends on that moment as well as on
  // the signal.
  explanation["generated_at"] = core::now_text();
  explanation["explanation_id"] = core::content_hash(explanation);
  return explanation;
}

// A signal kept whole as a record stays that record, and every value field keeps its default.
// Otherwise the values are copied and the event reference is moved into text_, which explain later
// extends with the summary.
Explanation SignalReader::record_of(workdir::SignalValues&& v) {
  Explanation e;
  if (v.record) {
    e.record_ = std::move(v.record);
    return e;
  }
  e.engine_id_ = v.engine_id;
  e.source_type_ = v.source_type;
  e.metric_ = v.metric;
  e.unit_ = v.unit;
  e.status_ = v.status;
  e.window_size_ = v.window_size;
  e.mean_ = v.mean;
  e.stddev_ = v.stddev;
  e.median_ = v.median;
  e.mad_ = v.mad;
  e.observed_ = v.observed;
  e.measure_ = v.measure;
  e.sample_count_ = v.sample_count;
  e.degenerate_ = v.degenerate;
  if (v.has_event_ref) {
    // ref_size_ marks where the reference ends inside text_, so signal_ref and summary() are two
    // slices of one string.
    e.ref_size_ = static_cast<std::uint32_t>(v.event_ref.size());
    e.text_ = std::move(v.event_ref);
    e.has_ref_ = true;
  }
  return e;
}

// The element index that the reader passes is not needed; record_of works from the values alone.
std::vector<std::vector<Explanation>> SignalReader::read(std::string_view text, const fs::path& path,
                                                        unsigned workers) {
  return workdir::read_signal_values<Explanation>(
      text, path, workers, [](workdir::SignalValues&& values, std::size_t) { return record_of(std::move(values)); });
}

// Metric texts are interned, so equal texts share one pointer and comparing data() finds them.
// Each distinct metric's JSON string is built once per Explainer and reused. The returned
// reference holds only until a later call adds a metric.
const json& Explainer::metric_json(std::string_view metric) {
  for (const auto& [key, value] : metrics_) {
    if (key == metric.data()) return value;
  }
  metrics_.emplace_back(metric.data(), json(std::string(metric)));
  return metrics_.back().second;
}

// In the record form, the stored signal is replaced by its explanation record, so afterwards
// record_ holds the explanation, not the signal.
void Explainer::explain(Explanation& e) {
  if (e.record_) {
    e.record_ = std::make_shared<const json>(explain_record(*e.record_, wording_));
    return;
  }
  // The centre: the median when the MAD is above 0, else the mean.
  const core::Number zero = core::Number::of_int(0);
  // num_less(zero, mad) means the MAD is above 0. For example, a MAD of 0 takes the mean and a MAD
  // of 1.5 takes the median.
  const core::Number& centre = core::num_less(zero, e.mad_) ? e.median_ : e.mean_;
  const bool up = rises(e.observed_, &centre);
  const json& metric = metric_json(e.metric_);
  const json observed = e.observed_.to_json();
  const Worded worded = ask_wording(wording_, metric, observed, centre.to_json(), up);
  const std::string summary = finish_sentence(metric, observed, e.degenerate_, e.median_.to_json(),
                                              e.window_size_.to_json(), e.status_ == "sufficient", worded);
  // The reference stays in front and the summary follows it, matching ref_size_; reserving first
  // grows text_ once.
  e.text_.reserve(e.ref_size_ + summary.size());
  e.text_.append(summary);
  // Only the time point is stored. Both the hashed text and append_element render it through
  // time_text, so the hashed and the written generated_at agree.
  e.generated_at_ = core::now();
  // canonical_ keeps its capacity across calls; clearing it makes each id hash only this
  // explanation's text.
  canonical_.clear();
  append_canonical(canonical_, e, core::time_text(e.generated_at_));
  // The raw digest is kept, and hex is produced only when the id is written or asked for.
  e.id_ = core::sha256(canonical_);
}

namespace {

void append_ref(std::string& out, bool has_ref, std::string_view ref) {
  if (has_ref) {
    core::append_quoted(out, ref);
  } else {
    out += "null";
  }
}

}  // namespace

// These bytes must equal the canonical JSON that content_hash hashes for the record form. Any
// change to key order, number text or quoting here changes every value-form id and breaks that
// agreement.
void Explainer::append_canonical(std::string& out, const Explanation& e, std::string_view generated_at) {
  // The keys of every map in code-point order.
  out += R"({"confidence":{"sample_count":)";
  core::append_number_text(out, e.sample_count_);
  out += R"(,"status":)";
  core::append_quoted(out, e.status_);
  out += R"(},"details":{"baseline":{"mad":)";
  core::append_number_text(out, e.mad_);
  out += R"(,"mean":)";
  core::append_number_text(out, e.mean_);
  out += R"(,"median":)";
  core::append_number_text(out, e.median_);
  out += R"(,"stddev":)";
  core::append_number_text(out, e.stddev_);
  out += R"(},"deviation":{"degenerate":)";
  out += e.degenerate_ ? "true" : "false";
  out += R"(,"measure":)";
  core::append_number_text(out, e.measure_);
  out += R"(,"unit":)";
  core::append_quoted(out, e.unit_);
  out += R"(},"metric":)";
  core::append_quoted(out, e.metric_);
  out += R"(,"observed":)";
  core::append_number_text(out, e.observed_);
  out += R"(},"engine_id":)";
  core::append_quoted(out, e.engine_id_);
  out += R"(,"generated_at":)";
  core::append_quoted(out, generated_at);
  out += R"(,"signal_ref":)";
  append_ref(out, e.has_ref_, std::string_view(e.text_).substr(0, e.ref_size_));
  out += R"(,"source_type":)";
  core::append_quoted(out, e.source_type_);
  out += R"(,"summary":)";
  core::append_quoted(out, e.summary());
  out += '}';
}

// Writes keys in record order, engine_id to explanation_id, the same order to_json builds. The
// caller puts ",\n" between elements.
void Explainer::append_element(std::string& out, const Explanation& e) {
  if (e.record_) {
    core::append_indented_element(out, *e.record_);
    return;
  }
  // The writer starts mid-line, so the first line's two-space indent is written by hand; depth 1
  // indents the lines inside.
  out.append("  ", 2);
  core::IndentedWriter w(out, 1);
  w.begin_map();
  w.key("engine_id");
  w.text(e.engine_id_);
  w.key("source_type");
  w.text(e.source_type_);
  w.key("signal_ref");
  if (e.has_ref_) {
    w.text(std::string_view(e.text_).substr(0, e.ref_size_));
  } else {
    w.null();
  }
  w.key("summary");
  w.text(e.summary());
  w.key("details");
  w.begin_map();
  w.key("metric");
  w.text(e.metric_);
  w.key("observed");
  w.number(e.observed_);
  workdir::write_baseline(w, e.mean_, e.stddev_, e.median_, e.mad_);
  workdir::write_deviation(w, e.measure_, e.unit_, e.degenerate_);
  w.end_map();
  workdir::write_confidence(w, e.sample_count_, e.status_);
  w.key("generated_at");
  w.text(core::time_text(e.generated_at_));
  w.key("explanation_id");
  std::string id;
  core::append_hex(id, e.id_);
  w.text(id);
  w.end_map();
}

}  // namespace dravik
