// The built `tavren` on a work directory where a file that an earlier phase
// wrote holds JSON of the wrong shape: a map where a list belongs, or a
// signal with a value the phase cannot use. The command ends with exit code
// 1 and one error line that names the file, and the element there when one
// is at fault; the files of the earlier runs, the knowledge base among them,
// stay as they were, and phase 4 makes no knowledge base where there was
// none.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/files.h"
#include "core/json.h"
#include "shared_workdir.h"
#include "workdir_check.h"

namespace tavren_test {
namespace {

namespace fs = std::filesystem;
using core::json;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the first signal of `signals` (ci's) that phase 5 keeps: not
// degenerate, its measure from 1.5 either way, and a build time's not beyond
// 100000.
std::optional<std::size_t> first_significant(const json& signals) {
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const json& deviation = signals[i]["deviation"];
    if (deviation["degenerate"] == true || !deviation["measure"].is_number()) continue;
    const double size = std::fabs(deviation["measure"].get<double>());
    if (size >= 1.5 && (signals[i]["metric"] != "run_duration" || size <= 100000)) return i;
  }
  return std::nullopt;
}

TEST(WrongShape, AFileOfTheWrongShapeEndsItsPhaseNamingWhereItLies) {
  const CaseFolder case_folder;
  const fs::path& base = case_folder.path();
  const fs::path dir = base / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  const Files before = output_files(dir);
  const fs::path ci = dir / "phase2" / "ci_signals.json";
  const fs::path explanations = dir / "phase3" / "explanations.json";
  const fs::path db = dir / "phase4" / "knowledge.db";

  // The ci file with one value of its first reported signal changed.
  const json ci_signals = json::parse(core::read_file(ci));
  const std::optional<std::size_t> reported = first_significant(ci_signals);
  ASSERT_TRUE(reported) << "the first run should report a ci signal";
  auto ci_with = [&](const char* key, const char* inner, const json& value) {
    json signals = ci_signals;
    json& signal = signals[*reported];
    (inner == nullptr ? signal[key] : signal[key][inner]) = value;
    return core::to_indented(signals);
  };
  const std::string element = ci.string() + " element " + std::to_string(*reported + 1) + ": ";
  json numbered = json::parse(core::read_file(explanations));
  numbered[0]["summary"] = 5;
  const std::string summary_is_a_number = core::to_indented(numbered);

  const struct {
    const char* name;
    std::string command;
    fs::path input;
    std::string text;
    bool without_knowledge_base;
    std::string error;  // the whole line after "tavren: error: "
  } cases[] = {
      {"phase 3 on a signal file holding an empty map", "phase3", ci, "{}", false,
       ci.string() + " must hold a list of signals, not object"},
      {"phase 4 on a signal file holding an empty map", "phase4", ci, "{}", false,
       ci.string() + " must hold a list of signals, not object"},
      {"phase 4 on explanations holding an empty map", "phase4", explanations, "{}", false,
       explanations.string() + " must hold a list of explanations, not object"},
      {"phase 4 on explanations holding an empty map, without a knowledge base", "phase4", explanations, "{}", true,
       explanations.string() + " must hold a list of explanations, not object"},
      // Phase 4 refuses what phase 5 would, though it reads no summary
      // without the language-model descriptions: it would count a run on a
      // file that phase 5 then refuses.
      {"phase 4 on an explanation whose summary is a number", "phase4", explanations, summary_is_a_number, false,
       explanations.string() + " element 1: 'summary' must be a text, not number"},
      {"phase 5 on an explanation whose summary is a number", "phase5", explanations, summary_is_a_number, false,
       explanations.string() + " element 1: 'summary' must be a text, not number"},
      {"phase 5 on a reported signal whose baseline mean is a list", "phase5", ci,
       ci_with("baseline", "mean", json::array({1})), false, element + "baseline.mean must be a number, not array"},
      {"phase 5 on a reported signal whose metric is a number", "phase5", ci, ci_with("metric", nullptr, 143), false,
       element + "'metric' must be a text, not number"},
      {"phase 5 on a reported signal whose event_ref is a number", "phase5", ci, ci_with("event_ref", nullptr, 5),
       false, element + "'event_ref' must be a text or null, not number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept_text = core::read_file(c.input);
    core::write_file_atomic(c.input, c.text);
    if (c.without_knowledge_base) fs::rename(db, db.string() + ".kept");
    const Outcome o = run_tavren({c.command, dir.string()}, base / "scratch");
    if (c.without_knowledge_base) {
      for (const fs::directory_entry& e : fs::directory_iterator(db.parent_path())) {
        if (e.path().filename().string().rfind("knowledge.db", 0) == 0 && e.path().extension() != ".kept") {
          ADD_FAILURE() << "the run made " << e.path();
        }
      }
      fs::rename(db.string() + ".kept", db);
    }
    core::write_file_atomic(c.input, kept_text);
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(lines_of(o.err), std::vector<std::string>{"tavren: error: " + c.error}) << o.err;
    for (const std::string& problem : sanitizer_reports(o.err)) ADD_FAILURE() << problem;
    for (const std::string& change : changed_files(before, output_files(dir))) ADD_FAILURE() << change;
  }
}

}  // namespace
}  // namespace tavren_test
