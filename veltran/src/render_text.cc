/*
 * Helpers for the advisory and verification texts. one_line turns a field from outside into a
 * single visible line. The other helpers join lines, number list elements, and name a change. They
 * also pick a change's centre and direction, turn a tavren risk level into words, and count the
 * evidence lists and the accepted changes. None of them keeps state between calls. pattern_lines
 * builds on one_line, and counted_changes builds on accepted_since.
 */
#include "render_text.h"

#include <cstdint>

#include "core/errors.h"
#include "core/record.h"
#include "core/utf8.h"
#include "tavren/friendly.h"
#include "values.h"
#include "veltran/veltran.h"

namespace veltran::render {

namespace {

// Fallback for an absent mad in centre, kept at namespace scope so the reference that
// core::value_or gets back stays valid after the call.
const core::json kZero = 0;
// The empty list that accepted_since returns by reference, so the caller never holds a reference
// to a temporary.
const core::json kNoEntries = core::json::array();

// U+202A to U+202E are the embedding and override controls, and U+2066 to U+2069 are the isolates;
// one_line drops them so a field reads in its visible order.
bool is_bidi_control(std::uint32_t cp) { return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069); }

}  // namespace

std::string one_line(std::string_view text) {
  // Invalid UTF-8 is replaced first, so decode_utf8 below only ever sees well-formed sequences.
  const std::string valid = core::utf8_or_replacement(text);
  const std::string_view in = valid;
  std::string out;
  out.reserve(in.size());
  for (std::size_t at = 0; at < in.size();) {
    const auto byte = static_cast<unsigned char>(in[at]);
    if (byte < 0x80) {
      // C0 controls and DEL become a space, so "a\nb" turns into "a b" and cannot start a new
      // line.
      out += byte < 0x20 || byte == 0x7f ? ' ' : static_cast<char>(byte);
      ++at;
      continue;
    }
    const std::size_t start = at;
    // decode_utf8 moves `at` past the whole sequence, while `start` keeps its first byte so the
    // original bytes can be copied as they are.
    const std::uint32_t cp = core::decode_utf8(in, at);
    // ASCII was handled above, so cp <= 0x9f here only catches the C1 controls 0x80 to 0x9f.
    // These, and the line and paragraph separators, become a single space.
    if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029) {
      out += ' ';
    } else if (!is_bidi_control(cp)) {
      // Any other code point is copied unchanged, and a bidi control is dropped with nothing in
      // its place.
      out.append(in.substr(start, at - start));
    }
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes only between lines: an empty vector gives "", and a single line comes
    // back unchanged.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string nth(std::string_view element, std::size_t index, std::string_view of) {
  // nth("change", 2, "the advisory") gives "change 2 of the advisory".
  return std::string(element) + " " + std::to_string(index) + " of " + std::string(of);
}

std::string change_name(const core::json& change) {
  std::string name = "change";
  if (!change.is_object()) return name;
  auto family = change.find("family");
  auto metric = change.find("metric");
  // Both keys must be present and both must be texts; a number or a missing key leaves the plain
  // "change".
  if (family != change.end() && metric != change.end() && family->is_string() && metric->is_string()) {
    name += " " + family->get<std::string>() + "/" + metric->get<std::string>();
  }
  return name;
}

const core::json& centre(const core::json& change, const std::string& what) {
  const std::string normal_what = what + " normal";
  // The errors about the normal range are named "<what> normal", so a bad mad reads as "<what>
  // normal" with key mad.
  const core::json& normal = core::as_map(core::required(change, "normal", what), normal_what);
  const double mad = core::as_number(core::value_or(normal, "mad", kZero), core::name_of_key(normal_what, "mad"));
  // With mad 0.5 this returns normal.median; with mad 0 or no mad it returns normal.mean, even
  // when a median is present. The result is a reference into `change`.
  return core::required(normal, mad > 0 ? "median" : "mean", normal_what);
}

const char* direction(const core::json& change, const std::string& what) {
  // A deviation of exactly 0 reads as "down".
  return core::required_number(change, "deviation_stddev", what) > 0 ? "up" : "down";
}

std::string risk_label(const core::json& deviation) {
  const core::json risk = tavren::friendly::risk_level(deviation);
  return core::plain_text(core::required(risk, "label", "risk level"));
}

std::string risk_description(const core::json& deviation) {
  const core::json risk = tavren::friendly::risk_level(deviation);
  std::string text = core::required_text(risk, "description", "risk level");
  for (char& c : text) {
    // Only the ASCII letters A to Z are lowered; the bytes of multi-byte UTF-8 characters are left
    // as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> pattern_lines(const core::json& patterns, std::size_t limit) {
  std::vector<std::string> lines;
  for (const core::json& match : _dedup_and_limit_patterns(patterns, limit)) {
    lines.push_back(one_line(tavren::friendly::friendly_pattern(match)));
  }
  return lines;
}

std::string evidence_counts(const core::json& evidence, std::span<const CountWord> parts) {
  std::string out;
  for (const CountWord& part : parts) {
    const core::json* list = core::list_or_none(evidence, part.key, "the evidence");
    // A list that is missing or empty adds neither a count nor a separator.
    if (list == nullptr || list->empty()) continue;
    if (!out.empty()) out += ", ";
    // The word carries its own leading space: a count of 3 with " commits" gives "3 commits".
    out += std::to_string(list->size()) + part.word;
  }
  return out;
}

const core::json& evidence_of(const core::json& advisory) {
  // Static, so the reference returned for an advisory without evidence outlives the call.
  static const core::json empty = core::json::object();
  auto it = advisory.find("evidence");
  // A missing key and a null both give the empty map; any other non-map is an error.
  if (it == advisory.end() || it->is_null()) return empty;
  return core::as_map(*it, "the advisory's evidence");
}

std::size_t change_count(const core::json& advisory, const std::string& what) {
  const core::json* changes = core::lookup(advisory, "changes");
  // Only a missing key gives 0; a present `changes` goes through as_list.
  if (changes == nullptr) return 0;
  return core::as_list(*changes, core::name_of_key(what, "changes")).size();
}

const core::json& accepted_since(const core::json& diff) {
  const core::json* list = core::list_or_none(diff, "accepted", "the advisory diff");
  return list != nullptr ? *list : kNoEntries;
}

std::size_t counted_changes(std::size_t total_before, const core::json& diff) {
  const std::size_t accepted = accepted_since(diff).size();
  // The check keeps the unsigned subtraction from wrapping: 5 before with 2 accepted gives 3, and
  // 3 before with 5 accepted gives 0.
  return accepted < total_before ? total_before - accepted : 0;
}

}  // namespace veltran::render
