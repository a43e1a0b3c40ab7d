/*
 * Turns parsed signal records into SignalValues, the typed fields of one signal, and writes such
 * values back out as JSON. parse_signal_values walks a file's elements and holds each one through
 * record_visit. It then hands the record to a SignalValueReader, whose from_record either fills
 * every field or, for any shape it does not expect, keeps the whole record instead. The reader's
 * intern cache serves both from_record and the decoder's string path, so both take their texts
 * from core::intern_text. signal_json writes back a subset of the fields, with the baseline only
 * on request.
 */
#include "workdir/signal_values.h"

#include <cstdint>
#include <string>

#include "core/errors.h"
#include "core/intern.h"
#include "core/record.h"
#include "workdir/record_form.h"

namespace workdir {

using core::json;

namespace {

// Inside window, only size is listed.
const core::JsonFilter kWindowKeys{{{"size", nullptr}}};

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
const Entry* exactly(const json& v, const std::string_view (&keys)[N]) {
  // Entries are compared by position, so a baseline written as {"stddev":…, "mean":…} fails.
  // Callers index the returned entries in that same order.
  if (!v.is_object()) return nullptr;
  const auto& map = v.get_ref<const json::object_t&>();
  if (map.size() != N) return nullptr;
  for (std::size_t k = 0; k < N; ++k) {
    if (map.data()[k].first != keys[k]) return nullptr;
  }
  return map.data();
}


}  // namespace

// The keys of a signal that parse_signal_values hands to parse_json_elements for each element.
const core::JsonFilter kSignalValueKeys{{
    {"engine_id", nullptr},
    {"source_type", nullptr},
    {"metric", nullptr},
    {"window", &kWindowKeys},
    {"baseline", nullptr},
    {"observed", nullptr},
    {"deviation", nullptr},
    {"confidence", nullptr},
    {"event_ref", nullptr},
}};

bool SignalValueReader::intern(std::string_view text, std::string_view& out) {
  // A reader sees a few dozen distinct texts: look here before the shared,
  // locked table. Only texts that passed the check are kept here, so a text
  // seen before costs no check.
  for (std::string_view seen : texts_) {
    if (seen == text) {
      out = seen;
      return true;
    }
  }
  // The signal rules refuse such a text where the knowledge base keeps it;
  // a signal that holds one is left to them.
  if (!core::strict_text(text)) return false;
  out = core::intern_text(text);
  // The cap bounds the linear scan above: past 256 texts a new text is still interned, just not
  // cached.
  if (texts_.size() < 256) texts_.push_back(out);
  return true;
}

// Fills every field or none. Any shape it does not expect ends in keep_whole, which drops the
// partly filled fields and moves signal into record instead.
SignalValues SignalValueReader::from_record(json&& signal) {
  SignalValues v;
  auto keep_whole = [&] {
    v = SignalValues();
    v.record = std::make_shared<const json>(std::move(signal));
    return std::move(v);
  };
  if (!signal.is_object()) return keep_whole();
  const json* engine_id = core::lookup(signal, "engine_id");
  const json* source_type = core::lookup(signal, "source_type");
  const json* metric = core::lookup(signal, "metric");
  const json* window = core::lookup(signal, "window");
  const json* baseline = core::lookup(signal, "baseline");
  const json* observed = core::lookup(signal, "observed");
  const json* deviation = core::lookup(signal, "deviation");
  const json* confidence = core::lookup(signal, "confidence");
  const json* event_ref = core::lookup(signal, "event_ref");
  // event_ref alone may be absent.
  if (!engine_id || !source_type || !metric || !window || !baseline || !observed || !deviation || !confidence) {
    return keep_whole();
  }
  const Entry* base = exactly(*baseline, kBaselineKeys);
  const Entry* dev = exactly(*deviation, kDeviationKeys);
  const Entry* conf = exactly(*confidence, kConfidenceKeys);
  // window must be a map of one entry, whose value is read as window_size whatever its key.
  // deviation's third entry must be a boolean.
  if (!base || !dev || !conf || !window->is_object() || window->size() != 1 || (event_ref && !event_ref->is_string()) ||
      !dev[2].second.is_boolean()) {
    return keep_whole();
  }
  auto text_of = [this](const json& value, std::string_view& out) {
    return value.is_string() && intern(value.get_ref<const std::string&>(), out);
  };
  // The indexes follow the checked key order: unit and status are the second entries of deviation
  // and confidence.
  if (!text_of(*engine_id, v.engine_id) || !text_of(*source_type, v.source_type) || !text_of(*metric, v.metric) ||
      !text_of(dev[1].second, v.unit) || !text_of(conf[1].second, v.status) ||
      !number_of(window->begin().value(), v.window_size) || !number_of(base[0].second, v.mean) ||
      !number_of(base[1].second, v.stddev) || !number_of(base[2].second, v.median) ||
      !number_of(base[3].second, v.mad) || !number_of(*observed, v.observed) ||
      !number_of(dev[0].second, v.measure) || !number_of(conf[0].second, v.sample_count)) {
    return keep_whole();
  }
  v.degenerate = dev[2].second.get<bool>();
  if (event_ref) {
    v.event_ref = event_ref->get<std::string>();
    v.has_event_ref = true;
  }
  return v;
}

void parse_signal_values(std::string_view text, const std::filesystem::path& file,
                         const std::function<void(SignalValues&&, std::size_t)>& each) {
  // The whole text as one piece: an element that is no map is reported once
  // the whole text has parsed, and no record after it is handed on. What
  // `each` throws ends the parse at once.
  struct Held {
    json signal;
  };
  RecordPiece<Held> piece;
  SignalValueReader reader;
  // index numbers elements from 0; after the increment, each element gets index - 1, its own
  // position.
  std::size_t index = 0;
  const auto hold = record_visit<Held>(file, [](Held& held, std::size_t, json&& signal) {
    held.signal = std::move(signal);
  });
  const json value = core::parse_json_elements(text, file.string(), &kSignalValueKeys, [&](json&& element) {
    hold(piece, index++, std::move(element));
    // Once hold has recorded an error, later elements still parse but no longer reach each.
    if (!piece.error) each(reader.from_record(std::move(piece.records.signal)), index - 1);
  });
  if (piece.error) std::rethrow_exception(piece.error);
  // The value as a whole is checked as the signals list only after every element has gone to each.
  check_list_value(file, value, "signals");
}

// Writes engine_id, metric, deviation, and event_ref when it is set; baseline and observed are
// written only with with_baseline. source_type, window and confidence are not written.
core::json signal_json(const SignalValues& values, bool with_baseline) {
  core::json deviation = core::json::object();
  deviation["measure"] = values.measure.to_json();
  deviation["unit"] = values.unit;
  deviation["degenerate"] = values.degenerate;
  core::json signal = core::json::object();
  signal["engine_id"] = values.engine_id;
  signal["metric"] = values.metric;
  if (with_baseline) {
    core::json baseline = core::json::object();
    baseline["mean"] = values.mean.to_json();
    baseline["stddev"] = values.stddev.to_json();
    baseline["median"] = values.median.to_json();
    baseline["mad"] = values.mad.to_json();
    signal["baseline"] = std::move(baseline);
    signal["observed"] = values.observed.to_json();
  }
  signal["deviation"] = std::move(deviation);
  if (values.has_event_ref) signal["event_ref"] = values.event_ref;
  return signal;
}

}  // namespace workdir
