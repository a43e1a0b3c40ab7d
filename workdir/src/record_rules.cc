#include "workdir/record_rules.h"

#include <deque>
#include <string>
#include <vector>

#include "core/errors.h"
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
// deviation, phase 5 reports the significant ones with their baseline.
constexpr KeyRule kSignalKeys[] = {
    {"engine_id", kText, "a text", Wording::kMustBe, true},
    {"source_type", kAnyKind, ""},
    {"metric", kText, "a text", Wording::kMustBe, true},
    {"window", kMap, "a map"},
    {"window.size", kAnyKind, ""},
    {"baseline", kMap, "a map", Wording::kMustBe, true},
    {"baseline.mean", kNumber, "a number", Wording::kMustBe, true},
    {"baseline.stddev", kNumber, "a number", Wording::kMustBe, true},
    {"baseline.median", kNumber, "a number"},
    {"baseline.mad", kNumber, "a number"},
    {"observed", kNumber, "a number", Wording::kMustBe, true},
    {"deviation", kMap, "a map"},
    {"deviation.measure", kNumber | kNull, "a number or null"},
    {"deviation.unit", kText, "a text"},
    {"deviation.degenerate", kBoolean, "a boolean"},
    {"confidence", kMap, "a map"},
    {"confidence.sample_count", kAnyKind, ""},
    {"confidence.status", kAnyKind, ""},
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

// One step of a rule's path: a key, and whether it stands for each element
// of the list under it.
struct Step {
  std::string_view key;
  bool each;
};

std::vector<Step> steps_of(std::string_view path) {
  std::vector<Step> steps;
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    const bool each = part.size() > 2 && part.substr(part.size() - 2) == "[]";
    if (each) part.remove_suffix(2);
    steps.push_back({part, each});
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return steps;
}

const core::json kUnknown = "unknown";

// The value under `key` of `holder` when it is a map holding it.
const core::json* under(const core::json& holder, std::string_view key) {
  return holder.is_object() ? core::lookup(holder, key) : nullptr;
}

bool is_text(const core::json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The check of one rule on the value (or the elements) at step `at` of its
// path. `name` is the path walked so far, as errors name it.
class RuleCheck {
 public:
  RuleCheck(const KeyRule& rule, const std::vector<Step>& steps, bool quote_top)
      : rule_(rule), steps_(steps), quote_top_(quote_top) {}

  void walk(const core::json& holder, std::size_t at, std::string& name) const {
    const Step& step = steps_[at];
    const core::json* value = under(holder, step.key);
    const std::size_t mark = name.size();
    if (at > 0) name += '.';
    name += step.key;
    const bool last = at + 1 == steps_.size();
    if (value == nullptr) {
      if (last && rule_.required && holder.is_object()) throw core::KeyError(name);
    } else if (!step.each) {
      if (last) {
        check(*value, name, at);
      } else {
        walk(*value, at + 1, name);
      }
    } else if (value->is_array()) {
      // A list of another kind is its own rule's to refuse.
      for (std::size_t i = 0; i < value->size(); ++i) {
        const std::size_t element_mark = name.size();
        name += '[';
        name += std::to_string(i);
        name += ']';
        if (last) {
          check((*value)[i], name, at);
        } else {
          walk((*value)[i], at + 1, name);
        }
        name.resize(element_mark);
      }
    }
    name.resize(mark);
  }

 private:
  void check(const core::json& value, const std::string& name, std::size_t at) const {
    if (takes(rule_.kinds, value)) return;
    throw core::wrong_kind(shown(name, at), rule_.wanted, value, rule_.wording);
  }

  std::string shown(const std::string& name, std::size_t at) const {
    if (quote_top_ && at == 0 && !steps_[0].each) return "'" + name + "'";
    return name;
  }

  const KeyRule& rule_;
  const std::vector<Step>& steps_;
  bool quote_top_;
};

// A table with each rule's path taken apart once, and its two filters.
class Table {
 public:
  explicit Table(const RecordRules& rules) : rules_(rules) {
    for (const KeyRule& rule : rules.keys) steps_.push_back(steps_of(rule.path));
    bool conditional = false;
    for (const KeyRule& rule : rules.keys) conditional = conditional || rule.applies != Applies::kEvery;
    // What a rule can refuse, and what decides which rules are for a record.
    check_ = build(
        [conditional](const KeyRule& rule) {
          return rule.kinds != kAnyKind || rule.required ||
                 (conditional && (rule.path == "source_family" || rule.path == "source_type"));
        },
        true);
    read_ = build([](const KeyRule&) { return true; }, false);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void check(const core::json& record) const {
    std::string name;
    for (std::size_t r = 0; r < rules_.keys.size(); ++r) {
      const KeyRule& rule = rules_.keys[r];
      if (!rule_applies(rule, record)) continue;
      RuleCheck(rule, steps_[r], rules_.quote_top_keys).walk(record, 0, name);
    }
  }

  const core::JsonFilter& check_keys() const { return *check_; }
  const core::JsonFilter& read_keys() const { return *read_; }

 private:
  // A node of the tree of the kept paths.
  struct Node {
    std::string_view key;
    std::vector<std::size_t> keys;   // nodes of its keys
    std::size_t elements = kNone;    // node of its elements, when it is a list
    bool only_maps = true;           // every rule that ends here takes maps only
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The filter of the rules `keep` takes. `slim`: a map whose keys no kept
  // rule names is built empty, else whole.
  template <typename Keep>
  const core::JsonFilter* build(Keep keep, bool slim) {
    std::vector<Node> nodes(1);  // the record's own
    for (std::size_t r = 0; r < rules_.keys.size(); ++r) {
      if (!keep(rules_.keys[r])) continue;
      std::size_t at = 0;
      for (const Step& step : steps_[r]) {
        std::size_t next = kNone;
        for (std::size_t k : nodes[at].keys) {
          if (nodes[k].key == step.key) next = k;
        }
        if (next == kNone) {
          next = nodes.size();
          nodes.emplace_back().key = step.key;
          nodes[at].keys.push_back(next);
        }
        at = next;
        if (step.each) {
          if (nodes[at].elements == kNone) {
            nodes[at].elements = nodes.size();
            nodes.emplace_back();
          }
          at = nodes[at].elements;
        }
      }
      nodes[at].only_maps = nodes[at].only_maps && rules_.keys[r].kinds == kMap;
    }
    return make(nodes, 0, slim);
  }

  const core::JsonFilter* make(const std::vector<Node>& nodes, std::size_t at, bool slim) {
    const Node& node = nodes[at];
    if (node.keys.empty() && node.elements == kNone) {
      // A map that no rule looks into: only its kind is read.
      if (!slim || !node.only_maps) return nullptr;
      return &filters_.emplace_back();
    }
    core::JsonFilter filter;
    for (std::size_t k : node.keys) filter.keep.emplace_back(nodes[k].key, make(nodes, k, slim));
    if (node.elements != kNone) filter.elements = make(nodes, node.elements, slim);
    return &filters_.emplace_back(std::move(filter));
  }

  const RecordRules& rules_;
  std::vector<std::vector<Step>> steps_;
  std::deque<core::JsonFilter> filters_;  // stays in place as it grows
  const core::JsonFilter* check_ = nullptr;
  const core::JsonFilter* read_ = nullptr;
};

const Table& table_of(const RecordRules& rules) {
  static const Table events(EVENT_RULES);
  static const Table signals(SIGNAL_RULES);
  static const Table explanations(EXPLANATION_RULES);
  if (&rules == &EVENT_RULES) return events;
  if (&rules == &SIGNAL_RULES) return signals;
  return explanations;
}

}  // namespace

constinit const RecordRules EVENT_RULES{"event", kEventKeys, false};
constinit const RecordRules SIGNAL_RULES{"signal", kSignalKeys, true};
constinit const RecordRules EXPLANATION_RULES{"explanation", kExplanationKeys, true};

Kinds kind_of(const core::json& value) {
  switch (value.type()) {
    case core::json::value_t::null: return kNull;
    case core::json::value_t::boolean: return kBoolean;
    case core::json::value_t::number_integer:
    case core::json::value_t::number_unsigned: return kInteger;
    case core::json::value_t::number_float: return kFloat;
    case core::json::value_t::string: return kText;
    case core::json::value_t::array: return kList;
    case core::json::value_t::object: return kMap;
    default: return 0;
  }
}

bool takes(Kinds kinds, const core::json& value) {
  return (kinds & kind_of(value)) != 0 || ((kinds & kEmpty) != 0 && !core::truthy(value));
}

const core::json& evidence_family(const core::json& event) {
  const core::json* family = event_family(event).evidence;
  return family != nullptr ? *family : kUnknown;
}

bool rule_applies(const KeyRule& rule, const core::json& record) {
  switch (rule.applies) {
    case Applies::kEvery: return true;
    case Applies::kCommit: return is_text(under(record, "source_type"), "git");
    case Applies::kNotCommit: return !is_text(under(record, "source_type"), "git");
    case Applies::kSourceType: return is_text(under(record, "source_type"), rule.of);
    case Applies::kEvidence: {
      const core::json& family = evidence_family(record);
      return family.is_string() && family.get_ref<const std::string&>() == rule.of;
    }
  }
  return false;
}

void check_record(const RecordRules& rules, const core::json& record) { table_of(rules).check(record); }

const core::JsonFilter& check_keys(const RecordRules& rules) { return table_of(rules).check_keys(); }

const core::JsonFilter& read_keys(const RecordRules& rules) { return table_of(rules).read_keys(); }

}  // namespace workdir
