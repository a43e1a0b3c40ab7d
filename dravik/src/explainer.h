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
#include "workdir/signal_values.h"

namespace dravik {

// The explanation record of one signal record, built as a tree: the form of
// every signal whose shape the compact record does not hold.
core::json explain_record(const core::json& signal, const Wording& wording);

// Reads signal files into records not yet explained.
class SignalReader {
 public:
  // The signals of `text`, the text of the signal file at `path`, in file
  // order, in blocks, each as a record not yet explained; read on up to
  // `workers` threads by the work directory's reader of signal values.
  // Throws what that reader throws: a file that holds no list, an empty text
  // included, is refused. No record keeps a view of `text`.
  static std::vector<std::vector<Explanation>> read(std::string_view text, const std::filesystem::path& path,
                                                    unsigned workers);

 private:
  // The record of one signal's values (or of the signal itself, kept whole).
  static Explanation record_of(workdir::SignalValues&& values);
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
