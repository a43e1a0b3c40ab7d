// Internal to the library: reading a signal file into compact records, and
// explaining and printing those records without JSON trees. Used by
// dravik.cc and explanation.cc.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "dravik/dravik.h"
#include "dravik/explanation.h"

namespace dravik {

// The explanation record of one signal record, built as a tree: the form of
// every signal whose shape the compact record does not hold.
core::json explain_record(const core::json& signal, const Wording& wording);

// Reads signal files.
class SignalReader {
 public:
  // The signals of the file at `path`, in file order, in blocks, each as a
  // record not yet explained; read on up to `workers` threads. Throws what
  // reading and parsing throw, core::TypeError when the file holds neither a
  // list nor one of the values that mean "no signals" (an empty map, an empty
  // text), or when an element is not a map.
  static std::vector<std::vector<Explanation>> read(const std::filesystem::path& path, unsigned workers);

 private:
  // The signal's values when it has the shape phase 2 writes, else the
  // signal itself, for the record form.
  Explanation compact(core::json&& signal);
  bool text_of(const core::json& value, std::string_view& out);
  // The whole text parsed in one go: the form that reports every error as
  // the reader finds it.
  std::vector<Explanation> read_whole(std::string_view text, const std::string& source);

  std::vector<std::string_view> texts_;  // interned texts seen by this reader
};

// Explains records and prints them. One per thread; the wording must allow
// the thread it is used on.
class Explainer {
 public:
  explicit Explainer(const Wording& wording) : wording_(wording) {}

  // Gives `e` its summary, generated_at and explanation_id. Throws what the
  // record form throws for a signal it cannot explain.
  void explain(Explanation& e);

  // Appends the explanation as an element of the indented top-level list
  // (two spaces in), without a separator.
  static void append_element(std::string& out, const Explanation& e);

  // The canonical text of the seven keys that the id hashes.
  static void append_canonical(std::string& out, const Explanation& e, std::string_view generated_at);

 private:
  const core::json& metric_json(std::string_view metric);

  const Wording& wording_;
  std::vector<std::pair<const char*, core::json>> metrics_;  // by interned text
  std::string canonical_;                                    // reused for every id
};

}  // namespace dravik
