// Promotion of recurring patterns to Knowledge Artifacts, and decay.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/errors.h"
#include "core/number.h"
#include "core/record.h"
#include "ormatel/row_name.h"
#include "ormatel/sqlite_ormatel.h"
#include "pattern_key.h"
#include "sondrel/sondrel.h"

namespace sondrel {

namespace {

// A missing key gives an empty list. Sorting makes two records whose lists differ only in order
// compare equal.
std::vector<core::json> sorted_list(const core::json& record, const char* key) {
  const core::json* found = core::lookup(record, key);
  if (found == nullptr) return {};
  std::vector<core::json> list(found->begin(), found->end());
  std::sort(list.begin(), list.end());
  return list;
}

// count >= threshold (times multiplier when given), compared exactly across
// integers and reals; NaN anywhere answers no.
bool reaches(const core::Number& count, const core::Number& threshold, const core::Number* multiplier) {
  // With threshold 3 and multiplier 2 the bar is 6, so a count of 6 reaches it and 5 does not.
  core::Number bar = threshold;
  if (multiplier != nullptr) {
    if (threshold.kind == core::Number::Kind::Float || multiplier->kind == core::Number::Kind::Float) {
      bar = core::Number::of_float(threshold.as_double() * multiplier->as_double());
    } else {
      auto wide = [](const core::Number& n) {
        return n.kind == core::Number::Kind::UInt ? static_cast<__int128>(n.u) : static_cast<__int128>(n.i);
      };
      // Two 64-bit integers multiplied in 128 bits cannot overflow, so the product is exact.
      const __int128 product = wide(threshold) * wide(*multiplier);
      // No stored count lies beyond the 64-bit range.
      if (product > INT64_MAX) return false;
      if (product < INT64_MIN) return true;
      bar = core::Number::of_int(static_cast<std::int64_t>(product));
    }
  }
  if (count.kind == core::Number::Kind::Float && std::isnan(count.d)) return false;
  if (bar.kind == core::Number::Kind::Float && std::isnan(bar.d)) return false;
  // Equality reaches the bar: the test is count >= bar.
  return !core::num_less(count, bar);
}

}  // namespace

PatternKey pattern_key(const core::json& record) {
  // Holds the sorted sources and sorted metrics, so it matches patterns and artifacts over the
  // same sources and metrics, whatever their stored order.
  return {sorted_list(record, "sources"), sorted_list(record, "metrics")};
}

const std::string& stored_pattern_id(const ormatel::SQLiteOrmatel& kb, const core::json& pattern, const char* what) {
  // The id is read inside read_row, so a missing or non-text id raises an error that names the
  // patterns row. The result refers into `pattern`.
  return ormatel::read_row(kb.db_path(), "patterns", pattern, [&]() -> const std::string& {
    return core::as_text(core::required(pattern, "pattern_id", what), "pattern_id");
  });
}

bool Sondrel::_check_promotion(const core::json& pattern) {
  core::as_map(pattern, "pattern");
  const char* what = "the pattern to promote";
  // A confirmed pattern answers no before any parameter or field is read.
  if (auto tier = pattern.find("confidence_tier"); tier != pattern.end() && *tier == "confirmed") return false;

  const core::Number threshold = core::Number::from_json(params_.at("promotion_threshold"), "promotion_threshold");
  // The pattern is a row of the store: what is wrong with it names the row.
  struct Read {
    const core::json* count;
    bool speculative;
    const std::string* scope;
    const std::string* fingerprint;
  };
  // The pointers in Read point into `pattern` or into a static default, so they stay valid for the
  // whole call.
  const Read read = ormatel::read_row(kb().db_path(), "patterns", pattern, [&] {
    static const core::json kLocal = "local";
    return Read{&core::required(pattern, "occurrence_count", what),
                core::required(pattern, "confidence_tier", what) == "speculative",
                &core::as_text(core::value_or(pattern, "scope", kLocal), "scope"),
                &core::as_text(core::required(pattern, "fingerprint", what), "fingerprint")};
  });
  std::optional<core::Number> multiplier;
  // semantic_multiplier is read only for speculative patterns, so it needs to be set only when one
  // of them is checked.
  if (read.speculative) multiplier = core::Number::from_json(params_.at("semantic_multiplier"), "semantic_multiplier");
  // A pattern already promoted under the same fingerprint and scope, or matching an artifact of
  // that scope by sources and metrics, is not promoted again.
  if (kb().get_knowledge_by_fingerprint(*read.fingerprint, *read.scope)) return false;

  const PatternKey key = pattern_key(pattern);
  for (const core::json& artifact : kb().list_knowledge(*read.scope)) {
    if (pattern_key(artifact) == key) return false;
  }

  // A null count (the column allows one) is not a count of sightings.
  if (read.count->is_null()) return false;
  const core::Number count = ormatel::read_row(kb().db_path(), "patterns", pattern, [&] {
    return core::Number::from_json(*read.count, "occurrence_count");
  });
  return reaches(count, threshold, multiplier ? &*multiplier : nullptr);
}

std::string Sondrel::_promote_pattern(const core::json& pattern) {
  core::as_map(pattern, "pattern");
  const char* what = "the pattern to promote";
  static const core::json kLocal = "local";
  static const core::json kNull = nullptr;

  // The pattern is a row of the store: what is wrong with it names the row.
  const core::json artifact = ormatel::read_row(kb().db_path(), "patterns", pattern, [&] {
    core::json built = core::json::object();
    built["derived_from"] = core::required(pattern, "pattern_id", what);
    built["fingerprint"] = core::required(pattern, "fingerprint", what);
    built["scope"] = core::value_or(pattern, "scope", kLocal);
    built["pattern_type"] = core::required(pattern, "pattern_type", what);
    built["sources"] = core::required(pattern, "sources", what);
    built["metrics"] = core::required(pattern, "metrics", what);
    // The artifact's column takes no null; a pattern stored without a
    // statistical description is promoted with an empty one.
    const core::json& statistical = core::value_or(pattern, "description_statistical", kNull);
    built["description_statistical"] = statistical.is_null() ? core::json("") : statistical;
    built["description_semantic"] = core::value_or(pattern, "description_semantic", kNull);
    built["support_count"] = core::required(pattern, "occurrence_count", what);
    built["first_seen"] = core::required(pattern, "first_seen", what);
    built["last_seen"] = core::required(pattern, "last_seen", what);
    built["approval_method"] = "automatic";
    // This makes sure derived_from is a text, so the get_ref below cannot fail on its type.
    core::as_text(built["derived_from"], "pattern_id");
    return built;
  });
  const std::string& pattern_id = artifact.at("derived_from").get_ref<const std::string&>();
  // The artifact is created before the pattern is marked. If creation throws, the pattern keeps
  // its tier and can be checked again.
  std::string knowledge_id = kb().create_knowledge(artifact);
  // Marking the pattern confirmed makes _check_promotion and _run_decay pass over it from then on.
  kb().update_pattern(pattern_id, {{"confidence_tier", "confirmed"}, {"confidence_status", "sufficient"}});
  return knowledge_id;
}

std::vector<std::string> Sondrel::_run_decay() {
  std::vector<std::string> expired_ids;
  for (const core::json& pattern : kb().get_decayed_patterns(params_.at("decay_window"))) {
    // Confirmed patterns never expire, even when the store lists them as decayed.
    if (auto tier = pattern.find("confidence_tier"); tier != pattern.end() && *tier == "confirmed") continue;
    const std::string& pattern_id = stored_pattern_id(kb(), pattern, "a decayed pattern");
    kb().expire_pattern(pattern_id);
    // The ids are returned in the order the store listed the patterns.
    expired_ids.push_back(pattern_id);
  }
  return expired_ids;
}

}  // namespace sondrel
