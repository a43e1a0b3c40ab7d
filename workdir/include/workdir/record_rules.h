// One table per kind of record that the phases hand on through the work
// directory (the Phase 1 event, the Phase 2 signal, the Phase 3 explanation):
// every key that a later phase reads of it, with the kinds that all of its
// readers take. Every phase that reads such a record checks it against the
// whole table before it works on it, also for the keys it never reads
// itself, so no phase takes a value that a later phase refuses: phase 4 can
// never count a run that phase 5 then refuses to report. What stays in a
// phase is meaning (a threshold, a choice), never a check of kinds of its
// own on these records. A reader builds the keys through the table's filters
// (check_keys, read_keys), so it cannot read a key the table does not hold.
//
// Phase 2's metric reads of an event's payload (timing.duration_seconds,
// summary.total, ...) are not rows: phase 2 alone reads them, and it reads
// events first, so what its families refuse stops the run before any later
// phase; they are checked where they are judged.
//
// Constant tables; any thread may call these.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/json.h"
#include "core/record.h"

namespace workdir {

// A set of JSON kinds (core::JsonKinds), and the mark of a rule that takes
// any empty value as well.
using Kinds = std::uint8_t;
inline constexpr Kinds kNull = core::kNullKind;
inline constexpr Kinds kBoolean = core::kBooleanKind;
inline constexpr Kinds kInteger = core::kIntegerKind;
inline constexpr Kinds kFloat = core::kFloatKind;
inline constexpr Kinds kText = core::kTextKind;
inline constexpr Kinds kList = core::kListKind;
inline constexpr Kinds kMap = core::kMapKind;
// Any empty value as well (null, false, 0, 0.0, "", [], {}): its readers
// take an empty value as none, whatever its kind.
inline constexpr Kinds kEmpty = 1u << 7;
inline constexpr Kinds kNumber = kInteger | kFloat;
inline constexpr Kinds kAnyKind = kNull | kBoolean | kNumber | kText | kList | kMap;
static_assert((kAnyKind & kEmpty) == 0);

// Whether a value of kind set `kinds` takes `value`.
bool takes(Kinds kinds, const core::json& value);

// Which records of its kind a key rule is for. Signals and explanations: all
// (kEvery). An event is read by where it names its commit and time, which
// its source_type decides, and for the evidence its evidence family gives.
enum class Applies : std::uint8_t {
  kEvery,
  kCommit,       // a commit: an event whose source_type is "git"
  kNotCommit,    // every other event, which names its commit in its trigger
  kSourceType,   // an event whose source_type is `of`
  kEvidence,     // an event whose evidence family (evidence_family) is `of`
};

// One key of a record.
struct KeyRule {
  // The key's place: keys joined by ".", a key followed by "[]" standing for
  // each element of its list ("payload.cases[].name").
  std::string_view path;
  // What every reader of the key takes. A key that no reader refuses in any
  // kind (kAnyKind) is a row all the same: its readers build it through the
  // table.
  Kinds kinds;
  // How a refusal names the kinds taken: "a text", "a number or null".
  std::string_view wanted;
  // How a refusal is put: "<key> must be a text, not number", or, for the
  // maps and lists of an event, "payload.timing is null, not a map".
  core::Wording wording = core::Wording::kMustBe;
  // Refused when absent. Only the keys a later phase cannot do without.
  bool required = false;
  Applies applies = Applies::kEvery;
  std::string_view of = {};
  // A text here must be one strict JSON readers take (core::strict_text):
  // the knowledge base keeps it in a JSON list (a pattern's sources and
  // metrics), which takes no other, so a lone surrogate escape that the JSON
  // reader keeps is refused where the record is read rather than where phase
  // 4 stores it.
  bool strict_text = false;
};

// The table of one kind of record.
struct RecordRules {
  // The records, as errors and tests name them: "event", "signal",
  // "explanation".
  std::string_view records;
  std::span<const KeyRule> keys;
  // How a refusal names a key of the record itself: quoted ('event_ref'), as
  // the signal and explanation errors have always put it, or bare
  // (event_id). A nested key is named by its path (deviation.measure).
  bool quote_top_keys;
};

// The three tables. The functions below that take a table take one of these
// (by address): any other, a copy of one included, is std::logic_error.
extern const RecordRules EVENT_RULES;
extern const RecordRules SIGNAL_RULES;
extern const RecordRules EXPLANATION_RULES;

// Which family's evidence an event is, as phase 5 decides it: its
// `source_family` when it has one (of any kind), else its `source_type`,
// else "unknown". Phase 5 traces a "version_control" event to its commit and
// files, a "testing" one to its failing cases, a "dependency" one to its
// packages and a "security" one to its findings. The result lives as long as
// `event` (or the process, for "unknown").
const core::json& evidence_family(const core::json& event);

// Whether `rule` is for `record` (a map of the table's kind).
bool rule_applies(const KeyRule& rule, const core::json& record);

// Checks `record` (a map) by every rule of `rules` that applies to it, in
// table order: each value at the rule's place of a kind it takes (a text of
// a strict_text rule one strict JSON readers take), and a required key
// present. Throws core::TypeError ("'event_ref' must be a text or null, not
// number", "payload.cases[0] is an integer, not a map", "'metric' holds
// 'x\xed\xa0\x80', a text that is not valid UTF-8 at offset 1") or
// core::KeyError for a missing required key; whoever knows where the record
// lies puts that before it. A value under a place whose parent is of another
// kind (a payload that is a list) is not looked for: the parent's own rule
// refuses it, or takes it as holding nothing.
void check_record(const RecordRules& rules, const core::json& record);

// What a reader builds of a record so that check_record sees all it checks:
// the keys of every rule that can refuse a value, each as little as the check
// needs (a map whose keys no rule names is built empty). A reader joins it
// into the filter of what it reads itself (core::JoinedFilter). Lives as long
// as the process.
const core::JsonFilter& check_keys(const RecordRules& rules);

// check_keys, with the value of a key left unbuilt where its kind is one its
// rules take (core::JsonFilter::unbuilt): what a reader joins into a filter
// that names every key it reads itself, when it reads nothing else of the
// record. check_record then finds the keys absent that it would take. Lives
// as long as the process.
const core::JsonFilter& check_only_keys(const RecordRules& rules);

// Every key of the table, built whole where no deeper rule names its keys:
// what a later phase reads of the record, checked. Lives as long as the
// process.
const core::JsonFilter& read_keys(const RecordRules& rules);

}  // namespace workdir
