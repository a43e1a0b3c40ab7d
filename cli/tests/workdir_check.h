// What the robustness tests look at in a work directory after a run: the
// output files of phases 2 to 5 byte by byte, whether each is whole (every
// JSON file parses, no hidden temporary file is left), and the rows of the
// knowledge base, to tell that nothing it held was lost. Plain functions; any
// thread.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tavren_test/temp_dir.h"

namespace tavren_test {

// The output folders, in phase order.
inline const std::vector<std::string> kPhaseFolders = {"phase2", "phase3", "phase4", "phase5"};

// Relative path ("phase2/git_signals.json") -> bytes of every file in the
// phase folders, the knowledge base's own -wal and -shm files left out.
using Files = std::map<std::string, std::string>;
Files output_files(const std::filesystem::path& dir);
// The same for one phase folder.
Files output_files(const std::filesystem::path& dir, const std::string& folder);
// The files of `files` in `folder`.
Files output_files(const Files& files, const std::string& folder);

// The files that differ between `before` and `after` (changed, gone, new),
// one line each.
std::vector<std::string> changed_files(const Files& before, const Files& after);

// Every row of the four tables, each row as one text of its columns, and the
// pattern ids apart (a pattern's counts and times change when it is seen
// again; its row does not go away).
struct KbRows {
  std::map<std::string, std::set<std::string>> rows;  // table -> rows
  std::set<std::string> pattern_ids;
  std::string integrity;  // PRAGMA integrity_check: "ok" when sound
};
KbRows kb_rows(const std::filesystem::path& db);

// Problems found, one line each; empty when there is none.
// Every pattern id, Knowledge Artifact, signal link and history entry of
// `before` is in `after`, and `after` is sound.
std::vector<std::string> lost_rows(const KbRows& before, const KbRows& after);
// Every JSON file under the phase folders parses, and the knowledge base,
// when there is one, passes its integrity check.
std::vector<std::string> truncated_outputs(const std::filesystem::path& dir);
// The hidden files (temporary files left behind) of the phase folders.
std::vector<std::string> leftovers(const std::filesystem::path& dir);
// Both.
std::vector<std::string> unsound_outputs(const std::filesystem::path& dir);
// Standard error holds no sanitizer report.
std::vector<std::string> sanitizer_reports(const std::string& err);
// The lines of `text` (a command's standard error), without their ends.
std::vector<std::string> lines_of(const std::string& text);

// One case's folder (a TempDir named after the running test), with the
// `scratch` folder a child process writes its output into. Others may enter
// it (a temporary folder is the owner's alone): a case runs tavren as another
// user on what lies inside.
class CaseFolder : public TempDir {
 public:
  CaseFolder() {
    namespace fs = std::filesystem;
    fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(path() / "scratch");
  }
};

// Writes a deterministic generated history of `commits` commits into
// `dir`/events (see bench/generator).
void generate_events(const std::filesystem::path& dir, int commits, unsigned seed);

}  // namespace tavren_test
