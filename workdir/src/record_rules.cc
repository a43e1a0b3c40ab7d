#include "workdir/record_rules.h"

#include <array>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/record.h"
#include "core/truthy.h"
#include "workdir/event_rules.h"

namespace workdir {

namespace {

using core::Wording;
using A = Applies;

constexpr Wording kIsNot = Wording::kIsNot;

// The keys of a Phase 1 event that a later phase reads. Parents come before
// their keys, so that a payload of the wrong kind is named as such rather
// than looked into.
constexpr KeyRule kEventKeys[] = {
    // Every event: its name, what picks its family, its order, its maps.
    {"event_id", kText, "a text"},
    {"source_family", kAnyKind, ""},
    {"source_type", kAnyKind, ""},
    {"observed_at", kText, "a text"},
    {"payload", kMap, "a map", kIsNot},
    {"attestation", kMap, "a map", kIsNot},
    {"attestation.commit_hash", kText | kEmpty, "a text"},
    // The commit it names, and the message beside it: a commit names itself
    // in its payload, every other event in its trigger.
    {"payload.commit_hash", kText | kEmpty, "a text", Wording::kMustBe, false, A::kCommit},
    {"payload.message", kText | kNull, "a text", Wording::kMustBe, false, A::kCommit},
    {"payload.files", kList, "a list of texts", Wording::kMustBe, false, A::kCommit},
    {"payload.files[]", kText, "a text", Wording::kMustBe, false, A::kCommit},
    {"payload.trigger", kMap, "a map", kIsNot, false, A::kNotCommit},
    {"payload.trigger.commit_sha", kText | kEmpty, "a text", Wording::kMustBe, false, A::kNotCommit},
    {"payload.trigger.commit_message", kText | kNull, "a text", Wording::kMustBe, false, A::kNotCommit},
    // Its real time, where its source type keeps it (workdir/event_time.h).
    {"payload.committed_at", kText | kEmpty, "a text", Wording::kMustBe, false, A::kSourceType, "git"},
    {"payload.authored_at", kText | kEmpty, "a text", Wording::kMustBe, false, A::kSourceType, "git"},
    {"payload.timing", kMap, "a map", kIsNot, false, A::kSourceType, "github_actions"},
    {"payload.timing.created_at", kText | kEmpty, "a text", Wording::kMustBe, false, A::kSourceType,
     "github_actions"},
    {"payload.timing.started_at", kText | kEmpty, "a text", Wording::kMustBe, false, A::kSourceType,
     "github_actions"},
    {"payload.timing", kMap, "a map", kIsNot, false, A::kSourceType, "github_releases"},
    {"payload.timing.initiated_at", kText | kEmpty, "a text", Wording::kMustBe, false, A::kSourceType,
     "github_releases"},
    {"payload.timing.completed_at", kText | kEmpty, "a text", Wording::kMustBe, false, A::kSourceType,
     "github_releases"},
    // What phase 5 shows of it as evidence, by its evidence family.
    {"payload.files", kList, "a list of texts", Wording::kMustBe, false, A::kEvidence, "version_control"},
    {"payload.files[]", kText, "a text", Wording::kMustBe, false, A::kEvidence, "version_control"},
    {"payload.message", kText | kNull, "a text", Wording::kMustBe, false, A::kEvidence, "version_control"},
    {"payload.author", kAnyKind, "", Wording::kMustBe, false, A::kEvidence, "version_control"},
    {"payload.trigger", kMap, "a map", kIsNot, false, A::kEvidence, "testing"},
    {"payload.cases", kList, "a list", kIsNot, false, A::kEvidence, "testing"},
    {"payload.cases[]", kMap, "a map", kIsNot, false, A::kEvidence, "testing"},
    {"payload.cases[].name", kAnyKind, "", Wording::kMustBe, false, A::kEvidence, "testing"},
    {"payload.cases[].status", kAnyKind, "", Wording::kMustBe, false, A::kEvidence, "testing"},
    {"payload.dependencies", kList, "a list", kIsNot, false, A::kEvidence, "dependency"},
    {"payload.dependencies[]", kMap, "a map", kIsNot, false, A::kEvidence, "dependency"},
    {"payload.dependencies[].name", kAnyKind, "", Wording::kMustBe, false, A::kEvidence, "dependency"},
    {"payload.dependencies[].version", kAnyKind, "", Wording::kMustBe, false, A::kEvidence, "dependency"},
    {"payload.dependencies[].direct", kAnyKind, "", Wording::kMustBe, false, A::kEvidence, "dependency"},
    {"payload.findings", kList, "a list", kIsNot, false, A::kEvidence, "security"},
    {"payload.findings[]", kMap, "a map", kIsNot, false, A::kEvidence, "security"},
    {"payload.findings[].id", kAnyKind, "", Wording::kMustBe, false, A::kEvidence, "security"},
    {"payload.findings[].severity", kAnyKind, "", Wording::kMustBe, false, A::kEvidence, "security"},
    {"payload.findings[].package", kAnyKind, "", Wording::kMustBe, false, A::kEvidence, "security"},
};

// The keys of a Phase 2 signal: phase 3 explains every signal from its
// values, phase 4 fingerprints and discovers from its family, metric and
// deviation, phase 5 reports the significant ones with their baseline. A key
// that one phase cannot do without is required of every signal by every
// phase: phase 3 copies the source type, the deviation and the confidence
// into each explanation and shows the window's size and the confidence's
// status in its sentence.
//
// The family (engine_id) and the metric of a signal are what phase 4 keeps in
// a pattern's sources and metrics: texts that strict JSON readers take.
constexpr KeyRule kSignalKeys[] = {
    {"engine_id", kText, "a text", Wording::kMustBe, true, A::kEvery, {}, true},
    {"source_type", kAnyKind, "", Wording::kMustBe, true},
    {"metric", kText, "a text", Wording::kMustBe, true, A::kEvery, {}, true},
    {"window", kMap, "a map", Wording::kMustBe, true},
    {"window.size", kAnyKind, "", Wording::kMustBe, true},
    {"baseline", kMap, "a map", Wording::kMustBe, true},
    {"baseline.mean", kNumber, "a number", Wording::kMustBe, true},
    {"baseline.stddev", kNumber, "a number", Wording::kMustBe, true},
    {"baseline.median", kNumber, "a number"},
    {"baseline.mad", kNumber, "a number"},
    {"observed", kNumber, "a number", Wording::kMustBe, true},
    {"deviation", kMap, "a map", Wording::kMustBe, true},
    {"deviation.measure", kNumber | kNull, "a number or null"},
    {"deviation.unit", kText, "a text"},
    {"deviation.degenerate", kBoolean, "a boolean"},
    {"confidence", kMap, "a map", Wording::kMustBe, true},
    {"confidence.sample_count", kAnyKind, ""},
    {"confidence.status", kAnyKind, "", Wording::kMustBe, true},
    {"event_ref", kText | kNull, "a text or null"},
};

// The keys of a Phase 3 explanation that phases 4 and 5 look it up by and
// show.
constexpr KeyRule kExplanationKeys[] = {
    {"signal_ref", kText | kNull, "a text or null"},
    {"engine_id", kText, "a text"},
    {"details", kMap, "a map"},
    {"details.metric", kText, "a text"},
    {"summary", kText, "a text"},
};

const core::json kUnknown = "unknown";

// What decides which rules of the table of events are for an event, read
// once per event.
struct Conditions {
  std::string_view source_type;  // empty when it is no text
  bool has_source_type = false;
  const core::json* evidence = nullptr;  // evidence_family
};

Conditions conditions_of(const core::json& record) {
  Conditions c;
  const core::json* type = record.is_object() ? core::lookup(record, "source_type") : nullptr;
  if (type != nullptr && type->is_string()) {
    c.source_type = type->get_ref<const std::string&>();
    c.has_source_type = true;
  }
  c.evidence = record.is_object() ? &evidence_family(record) : &kUnknown;
  return c;
}

bool applies(const KeyRule& rule, const Conditions& c) {
  switch (rule.applies) {
    case Applies::kEvery: return true;
    case Applies::kCommit: return c.has_source_type && c.source_type == "git";
    case Applies::kNotCommit: return !(c.has_source_type && c.source_type == "git");
    case Applies::kSourceType: return c.has_source_type && c.source_type == rule.of;
    case Applies::kEvidence:
      return c.evidence->is_string() && c.evidence->get_ref<const std::string&>() == rule.of;
  }
  return false;
}

// A table compiled into the tree of the places its rules name: the record,
// its keys, their keys and the elements of their lists. A check walks the
// record once along that tree; the filters are made from it.
class Table {
 public:
  explicit Table(const RecordRules& rules) : rules_(rules) {
    nodes_.emplace_back();  // the record
    for (std::size_t r = 0; r < rules.keys.size(); ++r) nodes_[place_of(rules.keys[r].path)].rules.push_back(r);
    for (Node& node : nodes_) {
      for (std::size_t k : node.keys) {
        for (std::size_t r : nodes_[k].rules) node.required_keys = node.required_keys || rules_.keys[r].required;
      }
    }
    bool conditional = false;
    for (const KeyRule& rule : rules.keys) conditional = conditional || rule.applies != Applies::kEvery;
    conditional_ = conditional;
    // What a rule can refuse, and what decides which rules are for a record.
    const auto checked = [conditional](const KeyRule& rule) {
      return rule.kinds != kAnyKind || rule.required || (conditional && deciding(rule));
    };
    check_ = filter_of(checked, Build::kChecked);
    check_only_ = filter_of(checked, Build::kWrongKinds);
    read_ = filter_of([](const KeyRule&) { return true; }, Build::kWhole);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The rules refused in table order: of two faults of one record, the one
  // of the earlier rule is told, whatever the order of its keys.
  void check(const core::json& record) const {
    Walk walk{*this, conditional_ ? conditions_of(record) : Conditions(), nullptr, kNone, {}, 0};
    walk.visit(0, record);
    if (walk.fault) std::rethrow_exception(walk.fault);
  }

  const core::JsonFilter& check_keys() const { return *check_; }
  const core::JsonFilter& check_only_keys() const { return *check_only_; }
  const core::JsonFilter& read_keys() const { return *read_; }

 private:
  // How much of a place a filter builds: all of it (kWhole); what the check
  // reads, a map whose keys no rule names built empty (kChecked); and, of
  // that, a key's value only when it is of a kind its rules refuse, or when a
  // rule needs the key there or reads it to decide (kWrongKinds).
  enum class Build { kWhole, kChecked, kWrongKinds };

  // The keys that decide which rules of a table are for a record.
  static bool deciding(const KeyRule& rule) { return rule.path == "source_family" || rule.path == "source_type"; }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kMaxDepth = 8;

  struct Node {
    std::string_view key;              // empty for the record and for elements
    std::vector<std::size_t> keys;     // the nodes of its keys
    std::size_t elements = kNone;      // the node of its elements, when it is a list
    std::vector<std::size_t> rules;    // the rules of this place, in table order
    bool required_keys = false;        // a rule of one of its keys is required
  };

  // The node of `path`, made with the nodes on the way where missing.
  std::size_t place_of(std::string_view path) {
    std::size_t at = 0;
    std::size_t steps = 0;
    while (!path.empty()) {
      if (++steps > kMaxDepth) throw std::logic_error("a rule's place lies deeper than a check walks");
      const std::size_t dot = path.find('.');
      std::string_view key = path.substr(0, dot);
      const bool each = key.size() > 2 && key.substr(key.size() - 2) == "[]";
      if (each) key.remove_suffix(2);
      at = key_node(at, key);
      if (each) {
        if (++steps > kMaxDepth) throw std::logic_error("a rule's place lies deeper than a check walks");
        if (nodes_[at].elements == kNone) {
          nodes_[at].elements = nodes_.size();
          nodes_.emplace_back();
        }
        at = nodes_[at].elements;
      }
      path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return at;
  }

  std::size_t key_node(std::size_t parent, std::string_view key) {
    for (std::size_t k : nodes_[parent].keys) {
      if (nodes_[k].key == key) return k;
    }
    if (nodes_[parent].keys.size() == 64) throw std::logic_error("a place has more keys than a check counts");
    const std::size_t made = nodes_.size();
    nodes_.emplace_back().key = key;
    nodes_[parent].keys.push_back(made);
    return made;
  }

  // One check of one record: the first fault by table order, and the way
  // down to where the walk is, to name it.
  struct Walk {
    const Table& table;
    Conditions conditions;
    std::exception_ptr fault;
    std::size_t fault_rule = kNone;
    struct Step {
      std::size_t node;
      std::size_t element;  // its number in the list, for an element
    };
    // The way down, as deep as the deepest place of a table.
    std::array<Step, kMaxDepth> trail{};
    std::size_t depth = 0;

    void visit(std::size_t n, const core::json& value) {
      const Node& node = table.nodes_[n];
      for (std::size_t r : node.rules) {
        if (r >= fault_rule) break;
        const KeyRule& rule = table.rules_.keys[r];
        const bool kind_taken = takes(rule.kinds, value);
        const bool text_taken =
            !rule.strict_text || !value.is_string() || core::strict_text(value.get_ref<const std::string&>());
        if ((kind_taken && text_taken) || !applies(rule, conditions)) continue;
        fault = std::make_exception_ptr(
            kind_taken ? core::TypeError(core::strict_text_refusal(name(), value.get_ref<const std::string&>()))
                       : core::wrong_kind(name(), rule.wanted, value, rule.wording));
        fault_rule = r;
      }
      if (value.is_object()) {
        if (node.keys.empty()) return;
        // The keys of a record mostly come in the table's order: each is
        // looked for first after the one before it.
        std::uint64_t seen = 0;
        std::size_t next = 0;
        const std::size_t count = node.keys.size();
        for (const auto& [key, inner] : value.get_ref<const core::json::object_t&>()) {
          std::size_t at = 0;
          while (at < count && table.nodes_[node.keys[(next + at) % count]].key != key) ++at;
          if (at == count) continue;
          const std::size_t position = (next + at) % count;
          seen |= std::uint64_t{1} << position;
          next = position + 1;
          trail[depth++] = {node.keys[position], 0};
          visit(node.keys[position], inner);
          --depth;
        }
        if (node.required_keys) missing_keys(node, seen);
      } else if (value.is_array() && node.elements != kNone) {
        for (std::size_t i = 0; i < value.size(); ++i) {
          trail[depth++] = {node.elements, i};
          visit(node.elements, value[i]);
          --depth;
        }
      }
    }

    // The required keys of `node` that a map of it lacks, `seen` holding a
    // bit for each of its keys that it has.
    void missing_keys(const Node& node, std::uint64_t seen) {
      for (std::size_t position = 0; position < node.keys.size(); ++position) {
        if ((seen >> position) & 1u) continue;
        for (std::size_t r : table.nodes_[node.keys[position]].rules) {
          const KeyRule& rule = table.rules_.keys[r];
          if (r >= fault_rule || !rule.required || !applies(rule, conditions)) continue;
          trail[depth++] = {node.keys[position], 0};
          fault = std::make_exception_ptr(core::KeyError(name(false)));
          fault_rule = r;
          --depth;
        }
      }
    }

    // The place where the walk is: "payload.cases[0].name", a key of the
    // record itself quoted where the table says so.
    std::string name(bool quoted = true) const {
      std::string out;
      for (std::size_t d = 0; d < depth; ++d) {
        const Step& step = trail[d];
        const Node& node = table.nodes_[step.node];
        if (node.key.empty()) {
          out += '[';
          out += std::to_string(step.element);
          out += ']';
          continue;
        }
        if (!out.empty()) out += '.';
        out += node.key;
      }
      if (quoted && table.rules_.quote_top_keys && depth == 1 && !table.nodes_[trail[0].node].key.empty()) {
        return "'" + out + "'";
      }
      return out;
    }
  };

  // The filter that builds the places of the rules `keep` takes, as `build`
  // says.
  template <typename Keep>
  const core::JsonFilter* filter_of(Keep keep, Build build) {
    std::vector<Kept> kept(nodes_.size());
    // Children come after their parents: marked from the last node back.
    for (std::size_t n = nodes_.size(); n-- > 0;) {
      Kept& here = kept[n];
      for (std::size_t r : nodes_[n].rules) {
        const KeyRule& rule = rules_.keys[r];
        if (!keep(rule)) continue;
        here.kept = true;
        here.only_maps = here.only_maps && rule.kinds == kMap;
        here.taken &= rule.kinds & kAnyKind;
        // A rule that takes empty values reads a value whole (built under a
        // filter, a map would come out empty), and so does one that reads
        // its texts.
        here.needed = here.needed || rule.required || deciding(rule) || (rule.kinds & kEmpty) != 0 || rule.strict_text;
      }
      for (std::size_t k : nodes_[n].keys) here.kept = here.kept || kept[k].kept;
      if (nodes_[n].elements != kNone) here.kept = here.kept || kept[nodes_[n].elements].kept;
    }
    return make(0, kept, build);
  }

  // What a filter keeps of one place.
  struct Kept {
    bool kept = false;       // a kept rule is for it or for a place under it
    bool only_maps = true;   // every kept rule here takes maps only
    Kinds taken = kAnyKind;  // the kinds every kept rule here takes
    bool needed = false;     // a kept rule here must find it, or decides by it
  };

  const core::JsonFilter* make(std::size_t n, const std::vector<Kept>& kept, Build build) {
    const Node& node = nodes_[n];
    core::JsonFilter filter;
    for (std::size_t k : node.keys) {
      if (kept[k].kept) filter.keep.emplace_back(nodes_[k].key, make(k, kept, build));
    }
    const bool elements = node.elements != kNone && kept[node.elements].kept;
    if (elements) filter.elements = make(node.elements, kept, build);
    if (filter.keep.empty() && !elements) {
      // A place no rule looks into: only its kind is read. An element is
      // built all the same, to keep its number in its list.
      const bool element = n != 0 && node.key.empty();
      if (build == Build::kWrongKinds && !element && !kept[n].needed) {
        filter.unbuilt = kept[n].taken;
      } else if (build == Build::kWhole || !kept[n].only_maps) {
        return nullptr;
      }
    }
    return &filters_.emplace_back(std::move(filter));
  }

  const RecordRules& rules_;
  bool conditional_ = false;  // a rule is for some records only
  std::vector<Node> nodes_;
  std::deque<core::JsonFilter> filters_;  // stays in place as it grows
  const core::JsonFilter* check_ = nullptr;
  const core::JsonFilter* check_only_ = nullptr;
  const core::JsonFilter* read_ = nullptr;
};

const Table& table_of(const RecordRules& rules) {
  static const Table events(EVENT_RULES);
  static const Table signals(SIGNAL_RULES);
  static const Table explanations(EXPLANATION_RULES);
  if (&rules == &EVENT_RULES) return events;
  if (&rules == &SIGNAL_RULES) return signals;
  if (&rules == &EXPLANATION_RULES) return explanations;
  // A table is compiled once, where it is declared: another one (a copy
  // included) would be checked by rules that are not its own.
  throw std::logic_error("no record table named '" + std::string(rules.records) + "' is compiled");
}

}  // namespace

constinit const RecordRules EVENT_RULES{"event", kEventKeys, false};
constinit const RecordRules SIGNAL_RULES{"signal", kSignalKeys, true};
constinit const RecordRules EXPLANATION_RULES{"explanation", kExplanationKeys, true};

bool takes(Kinds kinds, const core::json& value) {
  return (kinds & core::kind_of(value)) != 0 || ((kinds & kEmpty) != 0 && !core::truthy(value));
}

const core::json& evidence_family(const core::json& event) {
  const core::json* family = event_family(event).evidence;
  return family != nullptr ? *family : kUnknown;
}

bool rule_applies(const KeyRule& rule, const core::json& record) { return applies(rule, conditions_of(record)); }

void check_record(const RecordRules& rules, const core::json& record) { table_of(rules).check(record); }

const core::JsonFilter& check_keys(const RecordRules& rules) { return table_of(rules).check_keys(); }

const core::JsonFilter& check_only_keys(const RecordRules& rules) { return table_of(rules).check_only_keys(); }

const core::JsonFilter& read_keys(const RecordRules& rules) { return table_of(rules).read_keys(); }

}  // namespace workdir
