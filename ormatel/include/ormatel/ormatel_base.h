// OrmatelBase: the interface of a knowledge base store (Pattern Objects,
// Knowledge Artifacts, their signal links and audit history). It holds no state
// and no behaviour; SQLiteOrmatel is the one backend. The thread rules are those
// of the backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace ormatel {

// Records cross the interface as JSON maps; a lookup that finds nothing gives
// std::nullopt and a list that finds nothing is empty.
using Record = core::json;
using Records = std::vector<core::json>;

class OrmatelBase {
 public:
  virtual ~OrmatelBase() = default;

  // Stores a new Pattern Object (a candidate pattern map) and gives its id.
  virtual std::string create_pattern(const core::json& pattern) = 0;

  virtual std::optional<Record> get_pattern(const std::string& pattern_id) = 0;

  // Without `scope` (or with an empty one) a backend may match any scope; the
  // one-argument form below carries each class's own default.
  virtual std::optional<Record> get_pattern_by_fingerprint(const std::string& fingerprint,
                                                           const std::optional<std::string>& scope) = 0;

  // Changes whitelisted fields of a Pattern Object and records the change.
  virtual void update_pattern(const std::string& pattern_id, const core::json& updates) = 0;

  // `signal_refs` is a JSON list of event references (null elements are skipped).
  virtual void increment_pattern(const std::string& pattern_id, const core::json& signal_refs,
                                 const std::string& observed_at) = 0;

  virtual Records list_patterns(const std::optional<std::string>& scope = std::nullopt,
                                const std::optional<std::string>& confidence_tier = std::nullopt,
                                std::optional<std::int64_t> min_occurrences = std::nullopt) = 0;

  // Stores a Knowledge Artifact (promotion of a pattern) and gives its id.
  virtual std::string create_knowledge(const core::json& knowledge) = 0;

  virtual std::optional<Record> get_knowledge(const std::string& knowledge_id) = 0;

  virtual std::optional<Record> get_knowledge_by_fingerprint(const std::string& fingerprint,
                                                             const std::string& scope) = 0;

  virtual Records list_knowledge(const std::optional<std::string>& scope = std::nullopt) = 0;

  virtual Records get_pattern_signals(const std::string& pattern_id) = 0;

  virtual Records get_pattern_history(const std::string& pattern_id) = 0;

  // Live patterns not seen within the window (whole days back from now).
  virtual Records get_decayed_patterns(std::int64_t decay_window_days) = 0;

  // Archives a pattern; nothing is deleted.
  virtual void expire_pattern(const std::string& pattern_id) = 0;

  // The omitted-scope forms. Default arguments would bind to the static type of
  // the reference, so the defaults are virtual overloads instead: the interface
  // says "local", and a backend may override it.
  virtual std::optional<Record> get_pattern_by_fingerprint(const std::string& fingerprint) {
    return get_pattern_by_fingerprint(fingerprint, std::optional<std::string>("local"));
  }
  std::optional<Record> get_knowledge_by_fingerprint(const std::string& fingerprint) {
    return get_knowledge_by_fingerprint(fingerprint, "local");
  }

  // For a window that arrives as a JSON number (a parameter file): a
  // floating-point value is cut toward zero; anything but a number is refused
  // with core::TypeError naming `decay_window_days`.
  Records get_decayed_patterns(const core::json& decay_window_days);
};

// A JSON number taken as a whole count: integers as they are, floating-point
// values cut toward zero. Throws core::TypeError naming `name` for any other
// kind (null and booleans included) and for values beyond the 64-bit range.
std::int64_t whole_number(const core::json& value, const char* name);

}  // namespace ormatel
