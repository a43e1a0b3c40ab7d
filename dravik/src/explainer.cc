// Explanations without JSON trees. A signal shaped as phase 2 writes it (the
// nine keys with their kinds, the maps with exactly their keys in their order)
// is read into values, explained from them and written straight from them
// (its file entry through core::IndentedWriter, the writer of to_indented);
// anything else takes the record form, so both give the bytes that
// core::to_indented and core::to_canonical give for the record.

#include "explainer.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "core/clock.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/indented_writer.h"
#include "core/intern.h"
#include "core/json_list.h"
#include "core/parallel.h"
#include "fields.h"
#include "signal_decoder.h"
#include "sentence.h"

namespace dravik {

namespace fs = std::filesystem;
using core::json;

json explain_record(const json& signal, const Wording& wording) {
  const std::string where = "signal";
  json explanation = json::object();
  explanation["engine_id"] = field(signal, "engine_id", where);
  explanation["source_type"] = field(signal, "source_type", where);
  auto ref = signal.find("event_ref");
  explanation["signal_ref"] = ref == signal.end() ? json(nullptr) : *ref;
  explanation["summary"] = template_sentence(signal, wording);
  json details = json::object();
  for (const char* key : {"metric", "observed", "baseline", "deviation"}) {
    details[key] = field(signal, key, where);
  }
  explanation["details"] = std::move(details);
  explanation["confidence"] = field(signal, "confidence", where);
  explanation["generated_at"] = core::now_text();
  explanation["explanation_id"] = core::content_hash(explanation);
  return explanation;
}

namespace {

// What a run reads of a signal; every other key is checked but not built.
const core::JsonFilter kWindowFilter{{{"size", nullptr}}};
const core::JsonFilter kSignalFilter{{
    {"engine_id", nullptr},
    {"source_type", nullptr},
    {"metric", nullptr},
    {"window", &kWindowFilter},
    {"baseline", nullptr},
    {"observed", nullptr},
    {"deviation", nullptr},
    {"confidence", nullptr},
    {"event_ref", nullptr},
}};

// A number, not a boolean.
bool number_of(const json& v, core::Number& out) {
  switch (v.type()) {
    case json::value_t::number_integer: out = core::Number::of_int(v.get<std::int64_t>()); return true;
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      out = u <= static_cast<std::uint64_t>(INT64_MAX) ? core::Number::of_int(static_cast<std::int64_t>(u))
                                                       : core::Number::of_uint(u);
      return true;
    }
    case json::value_t::number_float: out = core::Number::of_float(v.get<double>()); return true;
    default: return false;
  }
}

using Entry = json::object_t::value_type;

// The entries of `v` when it is a map with exactly `keys`, in that order.
template <std::size_t N>
const Entry* exactly(const json& v, const char* const (&keys)[N]) {
  if (!v.is_object()) return nullptr;
  const auto& map = v.get_ref<const json::object_t&>();
  if (map.size() != N) return nullptr;
  for (std::size_t k = 0; k < N; ++k) {
    if (map.data()[k].first != keys[k]) return nullptr;
  }
  return map.data();
}

const char* const kBaselineKeys[] = {"mean", "stddev", "median", "mad"};
const char* const kDeviationKeys[] = {"measure", "unit", "degenerate"};
const char* const kConfidenceKeys[] = {"sample_count", "status"};

}  // namespace

bool SignalReader::text_of(const json& v, std::string_view& out) {
  if (!v.is_string()) return false;
  const std::string& text = v.get_ref<const std::string&>();
  // A reader sees a few dozen distinct texts: look here before the shared,
  // locked table.
  for (std::string_view seen : texts_) {
    if (seen == text) {
      out = seen;
      return true;
    }
  }
  out = core::intern_text(text);
  if (texts_.size() < 256) texts_.push_back(out);
  return true;
}

Explanation SignalReader::compact(json&& signal) {
  Explanation e;
  auto keep_whole = [&] {
    e = Explanation();
    e.record_ = std::make_shared<const json>(std::move(signal));
    return std::move(e);
  };
  if (!signal.is_object()) return keep_whole();
  auto get = [&](const char* key) -> const json* {
    auto it = signal.find(key);
    return it == signal.end() ? nullptr : &*it;
  };
  const json* engine_id = get("engine_id");
  const json* source_type = get("source_type");
  const json* metric = get("metric");
  const json* window = get("window");
  const json* baseline = get("baseline");
  const json* observed = get("observed");
  const json* deviation = get("deviation");
  const json* confidence = get("confidence");
  const json* event_ref = get("event_ref");
  if (!engine_id || !source_type || !metric || !window || !baseline || !observed || !deviation || !confidence) {
    return keep_whole();
  }
  const Entry* base = exactly(*baseline, kBaselineKeys);
  const Entry* dev = exactly(*deviation, kDeviationKeys);
  const Entry* conf = exactly(*confidence, kConfidenceKeys);
  if (!base || !dev || !conf || !window->is_object() || window->size() != 1 || (event_ref && !event_ref->is_string()) ||
      !dev[2].second.is_boolean()) {
    return keep_whole();
  }
  if (!text_of(*engine_id, e.engine_id_) || !text_of(*source_type, e.source_type_) || !text_of(*metric, e.metric_) ||
      !text_of(dev[1].second, e.unit_) || !text_of(conf[1].second, e.status_) ||
      !number_of(window->begin().value(), e.window_size_) || !number_of(base[0].second, e.mean_) ||
      !number_of(base[1].second, e.stddev_) || !number_of(base[2].second, e.median_) ||
      !number_of(base[3].second, e.mad_) || !number_of(*observed, e.observed_) ||
      !number_of(dev[0].second, e.measure_) || !number_of(conf[0].second, e.sample_count_)) {
    return keep_whole();
  }
  e.degenerate_ = dev[2].second.get<bool>();
  if (event_ref) {
    const auto& ref = event_ref->get_ref<const std::string&>();
    e.text_ = ref;
    e.ref_size_ = static_cast<std::uint32_t>(ref.size());
    e.has_ref_ = true;
  }
  return e;
}

std::vector<std::vector<Explanation>> SignalReader::read(const fs::path& path, unsigned workers) {
  const std::string text = core::read_file(path);
  const std::string source = path.string();
  const std::vector<std::string_view> elements = core::split_list(text);
  std::vector<std::vector<Explanation>> blocks;
  if (elements.empty()) {
    blocks.push_back(SignalReader().read_whole(text, source));
    return blocks;
  }
  // Pieces of about the same size parse on all workers; a piece that meets
  // anything odd leaves the file to the whole parse, which reports it.
  constexpr std::size_t kPieceBytes = 256 * 1024;
  const std::vector<std::size_t> firsts = core::piece_starts(elements, kPieceBytes);
  blocks.resize(firsts.size() - 1);
  std::atomic<bool> odd{false};
  core::for_each_index(blocks.size(), workers, [&](std::size_t p) {
    SignalReader reader;
    SignalDecoder decoder;
    std::vector<Explanation>& block = blocks[p];
    block.reserve(firsts[p + 1] - firsts[p]);
    try {
      for (std::size_t k = firsts[p]; k < firsts[p + 1] && !odd.load(std::memory_order_relaxed); ++k) {
        if (decoder.decode(elements[k], block.emplace_back())) continue;
        block.pop_back();
        json element = core::parse_json(elements[k], source, &kSignalFilter);
        if (!element.is_object()) {
          odd = true;
          break;
        }
        block.push_back(reader.compact(std::move(element)));
      }
    } catch (...) {
      odd = true;
    }
  });
  if (odd) {
    blocks.clear();
    blocks.push_back(SignalReader().read_whole(text, source));
  }
  return blocks;
}

std::vector<Explanation> SignalReader::read_whole(std::string_view text, const std::string& source) {
  std::vector<Explanation> signals;
  // About the signals the file can hold, from the bytes one takes at least.
  signals.reserve(text.size() / 400);
  std::size_t index = 0;
  std::string not_a_map;  // the first element that is not a map, reported once the whole file has parsed
  const json rest = core::parse_json_elements(text, source, &kSignalFilter, [&](json&& element) {
    if (!element.is_object() && not_a_map.empty()) {
      not_a_map = source + ": signal " + std::to_string(index) + " must be a map, not " + element.type_name();
    }
    ++index;
    if (not_a_map.empty()) signals.push_back(compact(std::move(element)));
  });
  if (!not_a_map.empty()) throw core::TypeError(not_a_map);
  // A list came back empty; an empty map or an empty text stands for "no signals".
  if (rest.is_array() || (rest.is_object() && rest.empty()) ||
      (rest.is_string() && rest.get_ref<const std::string&>().empty())) {
    return signals;
  }
  throw core::TypeError(source + ": a signal file must hold a list, not " + rest.type_name());
}

const json& Explainer::metric_json(std::string_view metric) {
  for (const auto& [key, value] : metrics_) {
    if (key == metric.data()) return value;
  }
  metrics_.emplace_back(metric.data(), json(std::string(metric)));
  return metrics_.back().second;
}

void Explainer::explain(Explanation& e) {
  if (e.record_) {
    e.record_ = std::make_shared<const json>(explain_record(*e.record_, wording_));
    return;
  }
  // The centre: the median when the MAD is above 0, else the mean.
  const core::Number zero = core::Number::of_int(0);
  const core::Number& centre = core::num_less(zero, e.mad_) ? e.median_ : e.mean_;
  const bool up = rises(e.observed_, &centre);
  const json& metric = metric_json(e.metric_);
  const json observed = e.observed_.to_json();
  const Worded worded = ask_wording(wording_, metric, observed, centre.to_json(), up);
  const std::string summary = finish_sentence(metric, observed, e.degenerate_, e.median_.to_json(), "median",
                                              e.window_size_.to_json(), e.status_ == "sufficient", worded);
  e.text_.reserve(e.ref_size_ + summary.size());
  e.text_.append(summary);
  e.generated_at_ = core::now();
  canonical_.clear();
  append_canonical(canonical_, e, core::time_text(e.generated_at_));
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

void Explainer::append_element(std::string& out, const Explanation& e) {
  if (e.record_) {
    core::append_indented_element(out, *e.record_);
    return;
  }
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
  w.key("baseline");
  w.begin_map();
  w.key("mean");
  w.number(e.mean_);
  w.key("stddev");
  w.number(e.stddev_);
  w.key("median");
  w.number(e.median_);
  w.key("mad");
  w.number(e.mad_);
  w.end_map();
  w.key("deviation");
  w.begin_map();
  w.key("measure");
  w.number(e.measure_);
  w.key("unit");
  w.text(e.unit_);
  w.key("degenerate");
  w.boolean(e.degenerate_);
  w.end_map();
  w.end_map();
  w.key("confidence");
  w.begin_map();
  w.key("sample_count");
  w.number(e.sample_count_);
  w.key("status");
  w.text(e.status_);
  w.end_map();
  w.key("generated_at");
  w.text(core::time_text(e.generated_at_));
  w.key("explanation_id");
  std::string id;
  core::append_hex(id, e.id_);
  w.text(id);
  w.end_map();
}

}  // namespace dravik
