// Decoding one signal's text straight into its values, for the signals
// shaped exactly as phase 2 writes them.
#include "workdir/signal_values.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/intern.h"
#include "workdir/record_form.h"

namespace workdir {

namespace {

// Where the handler is in the signal's map.
enum class Slot {
  kNone,
  kEngineId,
  kSourceType,
  kMetric,
  kEventRef,
  kObserved,
  kWindowType,
  kWindowSize,
  kMean,
  kStddev,
  kMedian,
  kMad,
  kMeasure,
  kUnit,
  kDegenerate,
  kSampleCount,
  kStatus,
};

// The map the handler is currently inside: kSignal is the outer record, and each other value is
// the nested map under that key.
enum class Map { kNone, kSignal, kWindow, kBaseline, kDeviation, kConfidence };

// The slots of each nested map, in the order of its keys (record_form.h).
constexpr Slot kBaseline[] = {Slot::kMean, Slot::kStddev, Slot::kMedian, Slot::kMad};
constexpr Slot kDeviation[] = {Slot::kMeasure, Slot::kUnit, Slot::kDegenerate};
constexpr Slot kConfidence[] = {Slot::kSampleCount, Slot::kStatus};

// Reads the number text as core's reader does, for the forms it is sure of.
bool number_of(std::string_view t, core::Number& out) {
  // The three words arrive only because decode passes kParseNanAndInfFlag. A text with '.', 'e' or
  // 'E' must parse whole as a finite double, so "1e999" fails. Any other text must fit int64, so
  // "9223372036854775808" fails, and the whole decode fails with it.
  if (t == "NaN") {
    out = core::Number::of_float(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  if (t == "Infinity" || t == "-Infinity") {
    out = core::Number::of_float(t[0] == '-' ? -std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::infinity());
    return true;
  }
  const char* begin = t.data();
  const char* end = begin + t.size();
  if (t.find_first_of(".eE") != std::string_view::npos) {
    double d;
    auto r = std::from_chars(begin, end, d);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return false;
    out = core::Number::of_float(d);
    return true;
  }
  std::int64_t i;
  auto r = std::from_chars(begin, end, i);
  if (r.ec != std::errc() || r.ptr != end) return false;
  out = core::Number::of_int(i);
  return true;
}

// Receives rapidjson's SAX events for one signal and stores each value straight into its public
// fields. Any event that does not fit the expected shape returns false, which stops the parse.
// seen_ keeps one bit per Slot that got a value, and seen_maps_ one bit per map key met in the
// outer record, so a repeated key fails instead of overwriting.
class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
 public:
  Handler(SignalValueReader& reader, bool (*intern)(SignalValueReader&, std::string_view, std::string_view&))
      : reader_(reader), intern_(intern) {}

  // A null anywhere fails the decode, as does any array (StartArray below).
  bool Null() { return false; }
  bool Bool(bool b) {
    // Only deviation's third key takes a boolean.
    if (slot_ != Slot::kDegenerate) return false;
    out_degenerate = b;
    return done(Slot::kDegenerate);
  }
  // Numbers arrive here as their text because of kParseNumbersAsStringsFlag, so number_of picks
  // int or float from the text itself.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    core::Number* target = nullptr;
    switch (slot_) {
      case Slot::kObserved: target = &observed; break;
      case Slot::kWindowSize: target = &window_size; break;
      case Slot::kMean: target = &mean; break;
      case Slot::kStddev: target = &stddev; break;
      case Slot::kMedian: target = &median; break;
      case Slot::kMad: target = &mad; break;
      case Slot::kMeasure: target = &measure; break;
      case Slot::kSampleCount: target = &sample_count; break;
      default: return false;
    }
    return number_of(std::string_view(s, len), *target) && done(slot_);
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    const std::string_view text(s, len);
    std::string_view* interned = nullptr;
    switch (slot_) {
      case Slot::kEngineId: interned = &engine_id; break;
      case Slot::kSourceType: interned = &source_type; break;
      case Slot::kMetric: interned = &metric; break;
      case Slot::kUnit: interned = &unit; break;
      case Slot::kStatus: interned = &status; break;
      // A reference is kept as a text, a lone surrogate escape included.
      case Slot::kEventRef: event_ref.assign(text); break;  // the reader's buffer is reused
      // The window's type is neither stored nor needed by complete(), but done() still marks it,
      // so a second "type" key fails.
      case Slot::kWindowType: break;
      default: return false;
    }
    // A text that intern refuses fails the whole decode.
    if (interned != nullptr && !intern_(reader_, text, *interned)) return false;
    return done(slot_);
  }
  bool StartObject() {
    // Only the first object, met with no key pending, is the signal. Any later object must follow
    // a map key that signal_key accepted and recorded in entering_, so an object in a value slot
    // such as "mean": {} fails.
    const Map next = slot_ == Slot::kNone && map_ == Map::kNone ? Map::kSignal : entering_;
    if (next == Map::kNone) return false;
    map_ = next;
    entering_ = Map::kNone;
    key_index_ = 0;
    slot_ = Slot::kNone;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    const std::string_view key(s, len);
    switch (map_) {
      case Map::kSignal: return signal_key(key);
      // Window keys may come in either order; done() catches a repeated one.
      case Map::kWindow:
        if (key == "type") {
          slot_ = Slot::kWindowType;
        } else if (key == "size") {
          slot_ = Slot::kWindowSize;
        } else {
          return false;
        }
        return true;
      // Nested maps must list their keys in exactly the order of the matching *Keys array.
      case Map::kBaseline: return nested_key(key, kBaselineKeys, kBaseline);
      case Map::kDeviation: return nested_key(key, kDeviationKeys, kDeviation);
      case Map::kConfidence: return nested_key(key, kConfidenceKeys, kConfidence);
      case Map::kNone: return false;
    }
    return false;
  }
  bool EndObject(rapidjson::SizeType) {
    switch (map_) {
      case Map::kSignal: map_ = Map::kNone; return true;
      case Map::kWindow: map_ = Map::kSignal; return true;
      // Baseline, deviation and confidence also need every key: a baseline holding only mean and
      // stddev closes with key_index_ 2 and fails.
      case Map::kBaseline: map_ = Map::kSignal; return key_index_ == std::size(kBaseline);
      case Map::kDeviation: map_ = Map::kSignal; return key_index_ == std::size(kDeviation);
      case Map::kConfidence: map_ = Map::kSignal; return key_index_ == std::size(kConfidence);
      case Map::kNone: return false;
    }
    return false;
  }
  bool StartArray() { return false; }
  bool EndArray(rapidjson::SizeType) { return false; }

  // Every key the record needs, each once.
  bool complete() const {
    // One slot stands for each nested map, since that map's EndObject already required every key:
    // mean for baseline, measure for deviation, sample_count for confidence. kEngineId is 1, so
    // its bit is 2; kSampleCount is 15, so its bit is 32768.
    constexpr unsigned kNeeded = (1u << static_cast<int>(Slot::kEngineId)) | (1u << static_cast<int>(Slot::kSourceType)) |
                                 (1u << static_cast<int>(Slot::kMetric)) | (1u << static_cast<int>(Slot::kObserved)) |
                                 (1u << static_cast<int>(Slot::kWindowSize)) | (1u << static_cast<int>(Slot::kMean)) |
                                 (1u << static_cast<int>(Slot::kMeasure)) | (1u << static_cast<int>(Slot::kSampleCount));
    // map_ == kNone means the outer object was closed.
    return (seen_ & kNeeded) == kNeeded && map_ == Map::kNone;
  }

  std::string_view engine_id, source_type, metric, unit, status;
  std::string event_ref;
  core::Number window_size, mean, stddev, median, mad, observed, measure, sample_count;
  bool out_degenerate = false;
  // event_ref is optional; bit 4 (kEventRef) tells whether it was set.
  bool has_event_ref() const { return (seen_ >> static_cast<int>(Slot::kEventRef)) & 1u; }

 private:
  // A map key leaves slot_ at kNone and sets entering_ for the next StartObject; a scalar key sets
  // slot_ for the value that follows.
  bool signal_key(std::string_view key) {
    Slot slot = Slot::kNone;
    Map map = Map::kNone;
    if (key == "engine_id") slot = Slot::kEngineId;
    else if (key == "source_type") slot = Slot::kSourceType;
    else if (key == "metric") slot = Slot::kMetric;
    else if (key == "event_ref") slot = Slot::kEventRef;
    else if (key == "observed") slot = Slot::kObserved;
    else if (key == "window") map = Map::kWindow;
    else if (key == "baseline") map = Map::kBaseline;
    else if (key == "deviation") map = Map::kDeviation;
    else if (key == "confidence") map = Map::kConfidence;
    else return false;
    // A repeated map is left to the reader, which keeps its last value.
    if (map != Map::kNone && (seen_maps_ >> static_cast<int>(map) & 1u)) return false;
    // For a scalar key map is kNone, so this sets bit 0, which the check above never reads.
    seen_maps_ |= 1u << static_cast<int>(map);
    slot_ = slot;
    entering_ = map;
    return true;
  }
  // keys and slots share N, so a map's key list and its slot array must have the same length or
  // this does not compile.
  template <std::size_t N>
  bool nested_key(std::string_view key, const std::string_view (&keys)[N], const Slot (&slots)[N]) {
    // key_index_ >= N catches an extra key after the last one.
    if (key_index_ >= N || key != keys[key_index_]) return false;
    slot_ = slots[key_index_++];
    return true;
  }
  // A value landed in `slot`: each slot once.
  bool done(Slot slot) {
    const unsigned bit = 1u << static_cast<int>(slot);
    if (seen_ & bit) return false;
    seen_ |= bit;
    slot_ = Slot::kNone;
    return true;
  }

  SignalValueReader& reader_;
  bool (*intern_)(SignalValueReader&, std::string_view, std::string_view&);
  Map map_ = Map::kNone;
  // Set by signal_key, then read and cleared by StartObject.
  Map entering_ = Map::kNone;
  Slot slot_ = Slot::kNone;
  // Position in the current nested map's key list; reset on each StartObject.
  std::size_t key_index_ = 0;
  unsigned seen_ = 0;
  unsigned seen_maps_ = 0;
};

}  // namespace

// Decodes in one pass without building a JSON tree. On any failure out is left as it was; on
// success it is reset first, so fields left from an earlier value, such as a kept record, are
// cleared.
bool SignalValueReader::decode(std::string_view text, SignalValues& out) {
  // kParseValidateEncodingFlag refuses invalid UTF-8, and the number flags route every number
  // through RawNumber as text.
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNanAndInfFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseFullPrecisionFlag;
  // The lambda captures nothing, so it converts to the plain function pointer that Handler stores.
  Handler h(*this, [](SignalValueReader& r, std::string_view t, std::string_view& out) { return r.intern(t, out); });
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  // complete() catches a signal that parsed but left out a needed key.
  if (!reader.Parse<kFlags>(stream, h) || !h.complete()) return false;
  out = SignalValues();
  out.engine_id = h.engine_id;
  out.source_type = h.source_type;
  out.metric = h.metric;
  out.unit = h.unit;
  out.status = h.status;
  out.window_size = h.window_size;
  out.mean = h.mean;
  out.stddev = h.stddev;
  out.median = h.median;
  out.mad = h.mad;
  out.observed = h.observed;
  out.measure = h.measure;
  out.sample_count = h.sample_count;
  out.degenerate = h.out_degenerate;
  if (h.has_event_ref()) {
    // h is not used after this, so its text is moved rather than copied.
    out.event_ref = std::move(h.event_ref);
    out.has_event_ref = true;
  }
  return true;
}

}  // namespace workdir
