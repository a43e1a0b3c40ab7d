// Runs the built `tavren` binary as a user would and checks what it tells:
// the exit code, standard output, the lines on standard error, and that a
// refused command line creates nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.h"
#include "core/file_read.h"
#include "core/json.h"
#include "tavren_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tavren_test::Outcome;
using tavren_test::run_tavren;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Path -> bytes of the files in `folder`; none when it is not there.
std::map<fs::path, std::string> files_in(const fs::path& folder) {
  std::map<fs::path, std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    files[it->path()] = core::read_file(it->path());
  }
  return files;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DriverTest : public tavren_test::TempDirTest {
 public:
  void SetUp() override { fs::create_directories(dir_ / "scratch"); }

  // A work directory with `count` coverage events (eight are enough for
  // signals) and `extra` event files (name, text) beside them.
  fs::path workdir(const std::vector<std::pair<std::string, std::string>>& extra = {}, int count = 8) {
    fs::path dir = dir_ / "work";
    fs::create_directories(dir / "events");
    for (int i = 1; i <= count; ++i) {
      write_text(dir / "events" / ("c" + std::to_string(i) + ".json"),
                 R"({"event_id": "c)" + std::to_string(i) + R"(", "source_family": "coverage", )"
                 R"("observed_at": "2024-01-0)" + std::to_string(i) + R"(", "payload": {"line_rate": 0.)" +
                     std::to_string(i % 3 + 5) + "}}");
    }
    for (const auto& [name, text] : extra) write_text(dir / "events" / name, text);
    return dir;
  }

  // Eight CI runs, the last far longer than the others: a signal that phase 4
  // counts and phase 5 reports.
  static std::vector<std::pair<std::string, std::string>> ci_events() {
    std::vector<std::pair<std::string, std::string>> ci;
    for (int i = 1; i <= 8; ++i) {
      ci.emplace_back("ci" + std::to_string(i) + ".json",
                      R"({"event_id": "ci)" + std::to_string(i) + R"(", "source_family": "ci", )"
                      R"("source_type": "github_actions", "observed_at": "2024-02-0)" + std::to_string(i) +
                          R"(", "payload": {"timing": {"duration_seconds": )" +
                          (i == 8 ? "900" : "6" + std::to_string(i)) + "}}}");
    }
    return ci;
  }

  // The events of ci_events() in `dir` written with "CI" for "ci", a family
  // that tavren does not know.
  static void respell_ci_events(const fs::path& dir) {
    for (auto [name, text] : ci_events()) {
      text.replace(text.find(R"("ci",)"), 5, R"("CI",)");
      write_text(dir / "events" / name, text);
    }
  }
};

struct Case {
  const char* name;
  // Prepares the folders and gives the arguments.
  std::function<std::vector<std::string>(DriverTest&, const fs::path& base)> prepare;
  int code;
  // The lines expected on standard error, "<DIR>" standing for the work
  // directory; a line ending in "*" matches any line that starts with the rest.
  std::vector<std::string> err;
  bool phase2_created;  // whether DIR/phase2 may exist afterwards
  bool phase3_created;
};

const std::string kBadCi =
    R"({"event_id": "bad", "source_family": "ci", "observed_at": "2024-02-01", "payload": {"timing": null}})";

TEST_F(DriverTest, ExitCodesAndOneLineErrors) {
  const Case cases[] = {
      {"whole run",
       [](DriverTest& t, const fs::path&) { return std::vector<std::string>{"run", t.workdir().string()}; }, 0,
       {"phase 2: read 8 event files, wrote 6 signals to <DIR>/phase2 in *",
        "phase 3: wrote 6 explanations to <DIR>/phase3/explanations.json in *",
        "phase 4: no signals in <DIR>/phase2 in *",  // phase 4 leaves coverage aside
        "phase 5: no significant changes, nothing written in *"},
       true, true},
      {"young work directory: no signal yet, no failure",
       [](DriverTest& t, const fs::path&) { return std::vector<std::string>{"run", t.workdir({}, 4).string()}; }, 0,
       {"phase 2: read 4 event files, wrote 0 signals to <DIR>/phase2 in *",
        "run: no signals yet (each metric needs 5 earlier events of its family, within the last 50, before it is "
        "judged); phases 3 to 5 not run"},
       true, false},
      {"events of a family tavren does not know: phase 2 says so before the young-directory line",
       [](DriverTest& t, const fs::path&) {
         std::vector<std::pair<std::string, std::string>> ci;
         for (int i = 10; i < 50; ++i) {
           ci.emplace_back("ci" + std::to_string(i) + ".json",
                           R"({"event_id": "ci)" + std::to_string(i) + R"(", "source_family": "CI", )"
                           R"("source_type": "github_actions", "observed_at": "2024-02-)" + std::to_string(i % 28 + 1) +
                               R"(", "payload": {"timing": {"duration_seconds": 60}}})");
         }
         return std::vector<std::string>{"run", t.workdir(ci, 0).string()};
       },
       0,
       {"tavren: phase 2 passed over 40 event files whose source_family it does not know: \"CI\" (40); it knows "
        "\"version_control\" (with source_type \"git\"), \"ci\", \"testing\", \"coverage\", \"dependency\", "
        "\"schema\", \"deployment\", \"config\", \"security\", \"error_tracking\"",
        "phase 2: read 40 event files, wrote 0 signals to <DIR>/phase2 in *",
        "run: no signals yet (each metric needs 5 earlier events of its family, within the last 50, before it is "
        "judged); phases 3 to 5 not run"},
       true, false},
      // A commit is picked by its source_type "git" alone.
      {"commits whose source_type git does not pick: phase 2 says so",
       [](DriverTest& t, const fs::path&) {
         std::vector<std::pair<std::string, std::string>> commits;
         for (int i = 10; i < 22; ++i) {
           commits.emplace_back("g" + std::to_string(i) + ".json",
                                R"({"event_id": "g)" + std::to_string(i) + R"(", "source_family": "version_control", )" +
                                    std::string(i < 21 ? R"("source_type": "Git", )" : "") +
                                    R"("observed_at": "2024-02-)" + std::to_string(i) +
                                    R"(", "payload": {"files": ["a.c"]}})");
         }
         return std::vector<std::string>{"run", t.workdir(commits, 0).string()};
       },
       0,
       {"tavren: phase 2 passed over 12 event files of source_family \"version_control\" whose source_type is not "
        "\"git\": \"Git\" (11), no source_type (1)",
        "phase 2: read 12 event files, wrote 0 signals to <DIR>/phase2 in *",
        "run: no signals yet (each metric needs 5 earlier events of its family, within the last 50, before it is "
        "judged); phases 3 to 5 not run"},
       true, false},
      {"no event file at all",
       [](DriverTest&, const fs::path& base) {
         fs::create_directories(base / "work" / "events");
         return std::vector<std::string>{"run", (base / "work").string()};
       },
       0,
       {"phase 2: read 0 event files, wrote 0 signals to <DIR>/phase2 in *",
        "run: no signals: <DIR>/events holds no event file (*.json); phases 3 to 5 not run"},
       true, false},
      // The files of the earlier run stay (phase 5 alone would still read
      // them), and the line says where they are.
      {"no signal after an earlier run that had some",
       [](DriverTest& t, const fs::path& base) {
         const fs::path dir = t.workdir(ci_events());
         EXPECT_EQ(run_tavren({"run", dir.string()}, base / "scratch").code, 0);
         return std::vector<std::string>{"run", dir.string(), "--window-size", "3"};
       },
       0,
       {"phase 2: read 16 event files, wrote 0 signals to <DIR>/phase2 in *",
        "run: no signals (each metric needs 5 earlier events of its family before it is judged, and a window of 3 "
        "events never holds that many: --window-size must be at least --min-baseline); phases 3 to 5 not run",
        "run: <DIR>/phase3, <DIR>/phase4 and <DIR>/phase5 still hold the files of an earlier run, left as they were"},
       true, true},
      {"window smaller than the minimum baseline",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir().string(), "--window-size", "2", "--min-baseline", "3"};
       },
       0,
       {"phase 2: read 8 event files, wrote 0 signals to <DIR>/phase2 in *",
        "run: no signals (each metric needs 3 earlier events of its family before it is judged, and a window of 2 "
        "events never holds that many: --window-size must be at least --min-baseline); phases 3 to 5 not run"},
       true, false},
      // Decimal numbers, whatever their leading zeros (not octal 8 and 10).
      {"settings with leading zeros",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir().string(), "--window-size", "010", "--min-baseline", "012"};
       },
       0,
       {"phase 2: read 8 event files, wrote 0 signals to <DIR>/phase2 in *",
        "run: no signals (each metric needs 12 earlier events of its family before it is judged, and a window of 10 "
        "events never holds that many: --window-size must be at least --min-baseline); phases 3 to 5 not run"},
       true, false},
      {"unknown command",
       [](DriverTest& t, const fs::path&) { return std::vector<std::string>{"frob", t.workdir().string()}; }, 2,
       {"tavren: error: unknown command 'frob' (commands: run, phase2, phase3, phase4, phase5, verify); "
        "see tavren --help"},
       false, false},
      {"mistyped command",
       [](DriverTest& t, const fs::path&) { return std::vector<std::string>{"rnu", t.workdir().string()}; }, 2,
       {"tavren: error: unknown command 'rnu' (did you mean 'run'?); see tavren --help"}, false, false},
      {"command mistyped towards several",
       [](DriverTest& t, const fs::path&) { return std::vector<std::string>{"phase", t.workdir().string()}; }, 2,
       {"tavren: error: unknown command 'phase' (did you mean 'phase2' or 'phase3' or 'phase4' or 'phase5'?); "
        "see tavren --help"},
       false, false},
      {"mistyped option before the command",
       [](DriverTest& t, const fs::path&) { t.workdir(); return std::vector<std::string>{"--hepl"}; }, 2,
       {"tavren: error: unknown option '--hepl' before the command (did you mean '--help'?); see tavren --help"},
       false, false},
      {"option of a command before the command",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"-v", "run", t.workdir().string()};
       },
       2,
       {"tavren: error: option '-v' before the command: a command's options go after it (tavren run -v ...); "
        "see tavren --help"},
       false, false},
      {"mistyped option of a command before the command",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"--paral", "run", t.workdir().string()};
       },
       2,
       {"tavren: error: unknown option '--paral' before the command (did you mean '--parallel'?): a command's "
        "options go after it (tavren run --parallel ...); see tavren --help"},
       false, false},
      {"no command", [](DriverTest& t, const fs::path&) { t.workdir(); return std::vector<std::string>{}; }, 2,
       {"tavren: error: no command given (commands: run, phase2, phase3, phase4, phase5, verify); "
        "see tavren --help"},
       false, false},
      {"unknown option",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"phase2", t.workdir().string(), "--fast"};
       },
       2, {"tavren: error: phase2: unexpected argument '--fast'; see tavren phase2 --help"}, false, false},
      {"mistyped option",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir().string(), "--paralel", "2"};
       },
       2,
       {"tavren: error: run: unexpected arguments '--paralel' '2' (did you mean '--parallel'?); "
        "see tavren run --help"},
       false, false},
      {"two mistyped options",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir().string(), "--min-basline=3", "--scop", "x"};
       },
       2,
       {"tavren: error: run: unexpected arguments '--min-basline=3' '--scop' 'x' (did you mean '--min-baseline' or "
        "'--scope'?); see tavren run --help"},
       false, false},
      // An option cut short is told the option it begins, after DIR too.
      {"option cut short",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir().string(), "--window", "10"};
       },
       2,
       {"tavren: error: run: unexpected arguments '--window' '10' (did you mean '--window-size'?); "
        "see tavren run --help"},
       false, false},
      {"required option cut short",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"verify", t.workdir().string(), "--prev", "x"};
       },
       2,
       {"tavren: error: verify: unexpected arguments '--prev' 'x' (did you mean '--previous'?); "
        "see tavren verify --help"},
       false, false},
      {"repeated option",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir().string(), "--parallel", "4", "--parallel", "2"};
       },
       2, {"tavren: error: run: --parallel may be given once, not 2 times; see tavren run --help"}, false, false},
      {"option without its value",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"phase2", t.workdir().string(), "--window-size"};
       },
       2, {"tavren: error: phase2: --window-size needs a value; see tavren phase2 --help"}, false, false},
      {"bad option value",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir().string(), "--parallel", "four"};
       },
       2, {"tavren: error: run: --parallel: 'four' is not a whole number from 1 to 256; see tavren run --help"},
       false, false},
      {"option value out of range",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"phase2", t.workdir().string(), "--window-size", "-1"};
       },
       2,
       {"tavren: error: phase2: --window-size: '-1' is not a whole number from 0 to 2147483647; "
        "see tavren phase2 --help"},
       false, false},
      {"DIR missing from the command line", [](DriverTest&, const fs::path&) { return std::vector<std::string>{"run"}; },
       2, {"tavren: error: run: DIR is required; see tavren run --help"}, false, false},
      // What a mistyped option seems to leave missing is not the mistake.
      {"mistyped option and no DIR",
       [](DriverTest&, const fs::path&) { return std::vector<std::string>{"run", "--hepl"}; }, 2,
       {"tavren: error: run: unexpected argument '--hepl' (did you mean '--help'?); see tavren run --help"}, false,
       false},
      {"mistyped required option",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"verify", t.workdir().string(), "--previus", "a.json"};
       },
       2,
       {"tavren: error: verify: unexpected arguments '--previus' 'a.json' (did you mean '--previous'?); "
        "see tavren verify --help"},
       false, false},
      {"DIR given as the empty text",
       [](DriverTest& t, const fs::path&) { t.workdir(); return std::vector<std::string>{"phase2", ""}; }, 2,
       {"tavren: error: DIR is an empty path (give the work directory, such as . for this folder); "
        "see tavren phase2 --help"},
       false, false},
      {"DIR that does not exist",
       [](DriverTest&, const fs::path& base) { return std::vector<std::string>{"run", (base / "work").string()}; }, 2,
       {"tavren: error: <DIR> does not exist; see tavren run --help"}, false, false},
      {"file as DIR",
       [](DriverTest&, const fs::path& base) {
         write_text(base / "work", "{}");
         return std::vector<std::string>{"phase2", (base / "work").string()};
       },
       2, {"tavren: error: <DIR> is not a directory; see tavren phase2 --help"}, false, false},
      {"DIR without events/",
       [](DriverTest&, const fs::path& base) {
         fs::create_directories(base / "work");
         return std::vector<std::string>{"run", (base / "work").string()};
       },
       2,
       {"tavren: error: <DIR> has no events/ folder (a work directory holds its event files in events/); "
        "see tavren run --help"},
       false, false},
      {"events/ as a file",
       [](DriverTest&, const fs::path& base) {
         fs::create_directories(base / "work");
         write_text(base / "work" / "events", "");
         return std::vector<std::string>{"phase3", (base / "work").string()};
       },
       2,
       {"tavren: error: <DIR>/events is a file, not a folder (a work directory holds its event files in events/); "
        "see tavren phase3 --help"},
       false, false},
      {"events/ as a link that leads nowhere",
       [](DriverTest&, const fs::path& base) {
         fs::create_directories(base / "work");
         fs::create_symlink("gone", base / "work" / "events");
         return std::vector<std::string>{"run", (base / "work").string()};
       },
       2,
       {"tavren: error: <DIR>/events is a link to 'gone', which does not exist (a work directory holds its event "
        "files in events/); see tavren run --help"},
       false, false},
      {"events/ given as DIR",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", (t.workdir() / "events").string() + "/"};
       },
       2,
       {"tavren: error: <DIR>/events/ has no events/ folder (give the folder that holds events/, not events/ "
        "itself); see tavren run --help"},
       false, false},
      {"parallel family failure stops before phase 3",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir({{"zz\nbad.json", kBadCi}}).string(), "--parallel", "3"};
       },
       1,
       {"  [Phase 2] ci failed: <DIR>/events/zz\\nbad.json (event 'bad'): payload.timing is null, not a map",
        "tavren: error: phase 2 failed for 1 of 10 families (ci), so it left <DIR>/phase2 as it was"},
       true, false},
      {"parallel failure of every family",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"phase2", t.workdir({{"zz.json", "[]"}}).string(), "--parallel", "2"};
       },
       1,
       {"  [Phase 2] * failed: event file <DIR>/events/zz.json holds array, not a map",
        "  [Phase 2] * failed: event file <DIR>/events/zz.json holds array, not a map",
        "  [Phase 2] * failed: event file <DIR>/events/zz.json holds array, not a map",
        "  [Phase 2] * failed: event file <DIR>/events/zz.json holds array, not a map",
        "  [Phase 2] * failed: event file <DIR>/events/zz.json holds array, not a map",
        "  [Phase 2] * failed: event file <DIR>/events/zz.json holds array, not a map",
        "  [Phase 2] * failed: event file <DIR>/events/zz.json holds array, not a map",
        "  [Phase 2] * failed: event file <DIR>/events/zz.json holds array, not a map",
        "  [Phase 2] * failed: event file <DIR>/events/zz.json holds array, not a map",
        "  [Phase 2] * failed: event file <DIR>/events/zz.json holds array, not a map",
        "tavren: error: phase 2 failed for 10 of 10 families (*"},
       true, false},
      {"sequential family failure",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir({{"zz.json", kBadCi}}).string()};
       },
       1, {"tavren: error: <DIR>/events/zz.json (event 'bad'): payload.timing is null, not a map"}, true, false},
      // The scope goes into the advisory and its texts: one that is not
      // UTF-8 is refused before any phase runs.
      {"run with a scope that is not UTF-8",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir().string(), "--scope", "team-\xe9"};
       },
       2, {"tavren: error: run: --scope: 'team-\\xe9' is not valid UTF-8; see tavren run --help"}, false, false},
      {"phase5 with a scope that is not UTF-8",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"phase5", t.workdir().string(), "--scope", "\xff"};
       },
       2, {"tavren: error: phase5: --scope: '\\xff' is not valid UTF-8; see tavren phase5 --help"}, false, false},
      {"verify with a scope that is not UTF-8",
       [](DriverTest& t, const fs::path& base) {
         return std::vector<std::string>{"verify", t.workdir().string(), "--previous", (base / "a.json").string(),
                                         "--scope", "a\xed\xa0\x80"};
       },
       2, {"tavren: error: verify: --scope: 'a\\xed\\xa0\\x80' is not valid UTF-8; see tavren verify --help"}, false,
       false},
      // The advisory's title would end in its dash.
      {"run with an empty scope",
       [](DriverTest& t, const fs::path&) {
         return std::vector<std::string>{"run", t.workdir().string(), "--scope", ""};
       },
       2,
       {"tavren: error: run: --scope: an empty scope names no project (leave --scope out for the default, "
        "tavren-engine); see tavren run --help"},
       false, false},
      // Phase 5 would refuse it after phase 4 has counted the run: it is
      // read and checked before any phase runs.
      {"run with an accepted-deviations file phase 5 would refuse",
       [](DriverTest& t, const fs::path&) {
         const fs::path dir = t.workdir();
         write_text(dir / "accepted_deviations.json", R"([{"family": "ci"}])");
         return std::vector<std::string>{"run", dir.string()};
       },
       1, {"tavren: error: missing key 'metric' in <DIR>/accepted_deviations.json entry 1"}, false, false},
      // Phase 3 says which folder it read and why it holds no signal, as
      // `run` says it; phase 2's settings are not known to it.
      {"phase 3 before phase 2 has run",
       [](DriverTest&, const fs::path& base) {
         fs::create_directories(base / "work" / "events");
         return std::vector<std::string>{"phase3", (base / "work").string()};
       },
       1,
       {"tavren: error: No Phase 2 signals found. Ensure Phase 2 has been run for at least one source family. "
        "<DIR>/phase2 holds no signal file (phase 2 writes them)"},
       false, true},
      {"phase 3 after phase 2 found no event file",
       [](DriverTest&, const fs::path& base) {
         fs::create_directories(base / "work" / "events");
         EXPECT_EQ(run_tavren({"phase2", (base / "work").string()}, base / "scratch").code, 0);
         return std::vector<std::string>{"phase3", (base / "work").string()};
       },
       1,
       {"tavren: error: No Phase 2 signals found. Ensure Phase 2 has been run for at least one source family. "
        "<DIR>/phase2 holds no signal: <DIR>/events holds no event file (*.json)"},
       true, true},
      {"phase 3 after phase 2 found too few events",
       [](DriverTest& t, const fs::path& base) {
         const fs::path dir = t.workdir({}, 4);
         EXPECT_EQ(run_tavren({"phase2", dir.string(), "--window-size", "3"}, base / "scratch").code, 0);
         return std::vector<std::string>{"phase3", dir.string()};
       },
       1,
       {"tavren: error: No Phase 2 signals found. Ensure Phase 2 has been run for at least one source family. "
        "<DIR>/phase2 holds no signal yet (with phase 2's default --min-baseline and --window-size, each metric "
        "needs 5 earlier events of its family, within the last 50, before it is judged)"},
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "work");
    std::vector<std::string> args = c.prepare(*this, dir_);
    const std::string dir = (dir_ / "work").string();
    Outcome o = run_tavren(args, dir_ / "scratch");
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.out, "");
    std::vector<std::string> got = lines_of(o.err);
    EXPECT_EQ(got.size(), c.err.size()) << o.err;
    if (got.size() != c.err.size()) continue;
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string want = c.err[i];
      for (std::size_t at; (at = want.find("<DIR>")) != std::string::npos;) want.replace(at, 5, dir);
      const std::size_t star = want.find('*');
      if (star == std::string::npos) {
        EXPECT_EQ(got[i], want);
      } else {
        EXPECT_EQ(got[i].substr(0, star), want.substr(0, star)) << got[i];
        const std::string tail = want.substr(star + 1);
        EXPECT_NE(got[i].find(tail, star), std::string::npos) << got[i];
      }
    }
    if (fs::is_directory(dir_ / "work")) {
      EXPECT_EQ(fs::exists(dir_ / "work" / "phase2"), c.phase2_created);
      EXPECT_EQ(fs::exists(dir_ / "work" / "phase3"), c.phase3_created);
    }
  }
}

// Every option that takes a value, in every command that has it, given
// twice: refused with one line, whatever its first value (the empty one
// too, with "=" or as an argument of its own, which must not take the next
// argument for its value) and whether or not its values are valid. Given
// once, an empty value is the option's value, refused as such.
TEST_F(DriverTest, AnOptionGivenTwiceIsRefusedWhateverItsValues) {
  const fs::path dir = workdir();
  const std::vector<std::string> previous = {"--previous", (dir_ / "a.json").string()};
  const struct {
    const char* command;
    const char* option;
    const char* value;  // a valid one
    std::vector<std::string> required;  // the other options the command needs
  } options[] = {
      {"run", "--parallel", "2", {}},        {"run", "--window-size", "5", {}}, {"run", "--min-baseline", "5", {}},
      {"run", "--scope", "x", {}},           {"phase2", "--parallel", "2", {}}, {"phase2", "--window-size", "5", {}},
      {"phase2", "--min-baseline", "5", {}}, {"phase5", "--scope", "x", {}},    {"verify", "--scope", "x", previous},
      {"verify", "--previous", "a.json", {}},
  };
  for (const auto& o : options) {
    const std::string name = o.option;
    const std::string value = o.value;
    const std::vector<std::vector<std::string>> twice = {
        {name + "=", name + "=" + value}, {name + "=", name, value},  {name, "", name, value},
        {name, value, name + "="},        {name + "=" + value, name, "-1"}, {name, "-1", name, value},
        {name, value, name, value},
    };
    for (const std::vector<std::string>& given : twice) {
      std::vector<std::string> args = {o.command, dir.string()};
      args.insert(args.end(), o.required.begin(), o.required.end());
      args.insert(args.end(), given.begin(), given.end());
      SCOPED_TRACE(testing::PrintToString(args));
      const Outcome out = run_tavren(args, dir_ / "scratch");
      EXPECT_EQ(out.code, 2);
      EXPECT_EQ(out.out, "");
      EXPECT_EQ(out.err, "tavren: error: " + std::string(o.command) + ": " + name +
                             " may be given once, not 2 times; see tavren " + o.command + " --help\n");
      EXPECT_FALSE(fs::exists(dir / "phase2"));
    }
  }
  // Once, the empty value is refused as the value it is; nothing runs.
  const struct {
    std::vector<std::string> args;
    std::string error;  // after "tavren: error: "
  } once[] = {
      {{"phase2", dir.string(), "--window-size=", "--parallel", "2"},
       "phase2: --window-size: '' is not a whole number from 0 to 2147483647; see tavren phase2 --help"},
      {{"phase5", dir.string(), "--scope=", "-v"},
       "phase5: --scope: an empty scope names no project (leave --scope out for the default, tavren-engine); see "
       "tavren phase5 --help"},
      {{"verify", dir.string(), "--previous="},
       "verify: --previous: an empty path names no file (give the earlier advisory.json, a copy kept outside "
       "DIR/phase5); see tavren verify --help"},
  };
  for (const auto& c : once) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome out = run_tavren(c.args, dir_ / "scratch");
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(out.err, "tavren: error: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(dir / "phase2"));
  }
}

// A family without events leaves its signal file of an earlier run in place,
// and the later phases read it as current: here the CI runs, written "CI"
// now, still give the advisory its CI change. Phase 2 says which file it
// left, in `run` and `phase2`, with or without --parallel, after the line on
// the events it passed over.
TEST_F(DriverTest, ASignalFileLeftFromAnEarlierRunIsSaid) {
  const fs::path dir = workdir(ci_events());
  ASSERT_EQ(run_tavren({"run", dir.string()}, dir_ / "scratch").code, 0);
  respell_ci_events(dir);
  const std::string ci_file = core::read_file(dir / "phase2" / "ci_signals.json");
  const std::string left =
      "tavren: phase 2 left 1 signal file of an earlier run in place, as its family has no events now; phases 3 to "
      "5 read it as current (remove it to drop its signals): " + (dir / "phase2" / "ci_signals.json").string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run", dir.string()}, {"phase2", dir.string()}, {"phase2", dir.string(), "--parallel", "2"}}) {
    SCOPED_TRACE(args.size() == 4 ? "parallel" : args[0]);
    const Outcome o = run_tavren(args, dir_ / "scratch");
    EXPECT_EQ(o.code, 0) << o.err;
    const std::vector<std::string> got = lines_of(o.err);
    ASSERT_GE(got.size(), 3u) << o.err;
    EXPECT_EQ(got[0].rfind("tavren: phase 2 passed over 8 event files whose source_family it does not know", 0), 0u);
    EXPECT_EQ(got[1], left);
    EXPECT_EQ(got[2].rfind("phase 2: read 16 event files, wrote 6 signals to ", 0), 0u) << got[2];
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind("tavren:", 0) == 0; }),
              2);
    if (args[0] == "run") {
      EXPECT_NE(o.out.find("Build Duration"), std::string::npos) << o.out;
    }
    EXPECT_EQ(core::read_file(dir / "phase2" / "ci_signals.json"), ci_file);
  }
}

// `verify` prints the report, or the reason there is none, on standard output
// and exits 0; a previous advisory it cannot use, or none at all, is an error.
// Named as FILE, the advisory that the run itself rewrites (by any path) makes
// both sides the same run, which one line says; a copy made before the run,
// even a hard link, is an earlier advisory.
TEST_F(DriverTest, VerifyPrintsTheReportOrTheReason) {
  const fs::path dir = dir_ / "work";
  fs::create_directories(dir / "events");
  fs::create_directories(dir / "phase2");
  write_text(dir / "events" / "ci1.json",
             R"({"event_id": "ci1", "source_family": "ci", "source_type": "github_actions", )"
             R"("observed_at": "2024-03-03T12:00:00Z", "payload": {}})");
  // An empty file is a knowledge base without tables, which lists nothing,
  // and an empty list explains no signal: both are there, so phase 5 does
  // not say that either is missing.
  fs::create_directories(dir / "phase4");
  write_text(dir / "phase4" / "knowledge.db", "");
  fs::create_directories(dir / "phase3");
  write_text(dir / "phase3" / "explanations.json", "[]");
  const std::string ci_signal =
      R"([{"engine_id": "ci", "source_type": "github_actions", "metric": "run_duration", )"
      R"("baseline": {"mean": 100.0, "stddev": 5.0, "median": 100.0, "mad": 4.0}, "observed": 300.0, )"
      R"("deviation": {"measure": 4.0, "unit": "modified_zscore", "degenerate": false}, "event_ref": "ci1", )"
      R"("window": {"size": 50}, "confidence": {"status": "sufficient"}}])";
  const fs::path before = dir_ / "before.json";
  const std::string path = before.string();
  const fs::path own = dir / "phase5" / "advisory.json";
  const std::vector<std::string> same_run_report = {
      "Fix Verification Report \u2014 tavren-engine",
      "Comparing: *",
      "",
      "No changes resolved (1 still active).",
      "",
      "STILL UNUSUAL:",
      "  \u26a0\ufe0f  CI / Build / Build Duration \u2014 still far outside the usual range (not improving)",
      "",
      "Resolution rate: 0% (0/1)"};
  const std::string same_run =
      "tavren: --previous names the advisory this run has just rewritten (" + own.string() +
      "): both sides are the same run; pass a copy kept from before the fix";
  const struct {
    const char* name;
    std::string signals;  // phase2/ci_signals.json
    std::string previous;  // before.json; empty: none
    bool link_own;         // before.json: a hard link to DIR/phase5/advisory.json as it was
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out;  // "*" at the end of a line: any rest
    std::vector<std::string> err;  // the start of each line on standard error
  } cases[] = {
      {"nothing significant", "[]", R"({"advisory_id": "a1b2c3d4e5f60718", "changes": []})", false,
       {"verify", dir.string(), "--previous", path}, 0, {"Current pipeline produced no significant changes."},
       {"verify: no_current_data in "}},
      // Phase 5 did not need FILE, but a check of a fix against nothing is no success.
      {"nothing significant and no previous advisory", "[]", "", false, {"verify", dir.string(), "--previous", path},
       1, {}, {"tavren: error: Previous advisory not found: " + path}},
      {"no previous advisory", ci_signal, "", false, {"verify", dir.string(), "--previous", path}, 1, {},
       {"tavren: error: Previous advisory not found: " + path}},
      // The reason quotes the path given, escaped where its bytes would act on
      // the terminal or are no text.
      {"no previous advisory at a path that is no text", ci_signal, "", false,
       {"verify", dir.string(), "--previous", (dir_ / "gone\x1b[2J\xff.json").string()}, 1, {},
       {"tavren: error: Previous advisory not found: " + (dir_ / "gone\\x1b[2J\\xff.json").string()}},
      {"verified", ci_signal,
       R"({"advisory_id": "a1b2c3d4e5f60718", "changes": [)"
       R"({"family": "git", "metric": "files_touched", "deviation_stddev": 3.0}]})",
       false, {"verify", dir.string(), "--previous", path, "--scope", "shop"}, 0,
       {"Fix Verification Report \u2014 shop", "Comparing: a1b2c3d4 \u2192 *", "", "1 of 1 flagged changes resolved.",
        "", "RESOLVED:", "  \u2705 Version Control / Files Changed \u2014 back to normal", "", "NEW OBSERVATIONS:",
        "  \U0001f535 CI / Build / Build Duration \u2014 far outside the usual range (new)", "",
        "Resolution rate: 100% (1/1)"},
       {"verify: verified in "}},
      {"the advisory the run rewrites, by another path", ci_signal, "", false,
       {"verify", dir.string(), "--previous", (dir / "phase5" / "." / "advisory.json").string()}, 0, same_run_report,
       {same_run, "verify: verified in "}},
      {"a hard link to the advisory, made before the run", ci_signal, "", true,
       {"verify", dir.string(), "--previous", path}, 0, same_run_report, {"verify: verified in "}},
      {"previous advisory that is no map", ci_signal, "[]", false, {"verify", dir.string(), "--previous", path}, 1,
       {}, {"tavren: error: the previous advisory " + path + " must be a JSON map, not array"}},
      // Every advisory has its identifier and its changes: a file without
      // them is another file, whatever the run found.
      {"previous advisory that is an empty map", ci_signal, "{}", false, {"verify", dir.string(), "--previous", path},
       1, {}, {"tavren: error: missing key 'advisory_id' in the previous advisory " + path}},
      {"nothing significant and a previous advisory that is an empty map", "[]", "{}", false,
       {"verify", dir.string(), "--previous", path}, 1, {},
       {"tavren: error: missing key 'advisory_id' in the previous advisory " + path}},
      {"an evidence file as the previous advisory", ci_signal,
       R"({"evidence_id": "0123456789abcdef", "advisory_ref": "a1b2c3d4e5f60718", "commits": []})", false,
       {"verify", dir.string(), "--previous", path}, 1, {},
       {"tavren: error: missing key 'advisory_id' in the previous advisory " + path}},
      {"previous change that is no map", ci_signal, R"({"advisory_id": "a1b2c3d4e5f60718", "changes": [7]})", false,
       {"verify", dir.string(), "--previous", path}, 1, {},
       {"tavren: error: change 1 of the previous advisory " + path + " must be a map, not number"}},
      {"no --previous", ci_signal, "", false, {"verify", dir.string()}, 2, {},
       {"tavren: error: verify: --previous is required; see tavren verify --help"}},
      {"an empty --previous", ci_signal, "", false, {"verify", dir.string(), "--previous", ""}, 2, {},
       {"tavren: error: verify: --previous: an empty path names no file (give the earlier advisory.json, a copy "
        "kept outside DIR/phase5); see tavren verify --help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "phase2" / "ci_signals.json", c.signals);
    fs::remove(before);
    if (!c.previous.empty()) write_text(before, c.previous);
    if (c.link_own) fs::create_hard_link(own, before);
    const std::map<fs::path, std::string> phase5 = files_in(dir / "phase5");
    Outcome o = run_tavren(c.args, dir_ / "scratch");
    EXPECT_EQ(o.code, c.code) << o.err;
    // Refused before phase 5 ran: its files are as they were.
    if (c.code == 2) {
      EXPECT_EQ(files_in(dir / "phase5"), phase5);
    }
    const std::vector<std::string> got = lines_of(o.out);
    ASSERT_EQ(got.size(), c.out.size()) << o.out;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.out[i];
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(got[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
      } else {
        EXPECT_EQ(got[i], want);
      }
    }
    EXPECT_TRUE(c.out.empty() || o.out.back() == '\n');
    const std::vector<std::string> err = lines_of(o.err);
    ASSERT_EQ(err.size(), c.err.size()) << o.err;
    for (std::size_t i = 0; i < err.size(); ++i) EXPECT_EQ(err[i].substr(0, c.err[i].size()), c.err[i]);
  }
}

// A work directory whose name is not UTF-8 is analysed as any other: phase 5
// prints its result as JSON that parses, the byte shown as U+FFFD in its
// paths, and verify runs to its report.
TEST_F(DriverTest, AWorkDirectoryNamedInBytesThatAreNotUtf8) {
  const fs::path dir = dir_ / "w\xff" "d";
  fs::create_directories(dir / "events");
  fs::create_directories(dir / "phase2");
  write_text(dir / "events" / "ci1.json",
             R"({"event_id": "ci1", "source_family": "ci", "source_type": "github_actions", )"
             R"("observed_at": "2024-03-03T12:00:00Z", "payload": {}})");
  write_text(dir / "phase2" / "ci_signals.json",
             R"([{"engine_id": "ci", "source_type": "github_actions", "metric": "run_duration", )"
             R"("baseline": {"mean": 100.0, "stddev": 5.0, "median": 100.0, "mad": 4.0}, "observed": 300.0, )"
             R"("deviation": {"measure": 4.0, "unit": "modified_zscore", "degenerate": false}, "event_ref": "ci1", )"
      R"("window": {"size": 50}, "confidence": {"status": "sufficient"}}])");

  Outcome o = run_tavren({"phase5", dir.string()}, dir_ / "scratch");
  EXPECT_EQ(o.code, 0) << o.err;
  const core::json result = core::parse_json(o.out);
  EXPECT_EQ(result["status"], "complete");
  const std::string shown = (dir_ / "w\xef\xbf\xbd" "d" / "phase5").string();
  EXPECT_EQ(result["formats"]["json"], shown + "/advisory.json");
  EXPECT_NE(o.out.find("w\\ufffdd"), std::string::npos) << "escaped as the JSON files escape it";

  fs::copy_file(dir / "phase5" / "advisory.json", dir_ / "before.json");
  o = run_tavren({"verify", dir.string(), "--previous", (dir_ / "before.json").string()}, dir_ / "scratch");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.rfind("Fix Verification Report", 0), 0u) << o.out;
  EXPECT_TRUE(fs::exists(dir / "phase5" / "verification.json"));
}

// The libraries' messages reach standard error as bare lines: warnings
// always, the phases' notes only with -v. Here an environment file that others
// may write is refused with a warning, and phase 4 notes the degenerate signal
// that its discovery passes over.
TEST_F(DriverTest, LibraryWarningsAlwaysAndNotesWithVerbose) {
  const fs::path dir = dir_ / "work";
  fs::create_directories(dir / "events");
  fs::create_directories(dir / "phase2");
  write_text(dir / "phase2" / "ci_signals.json",
             R"([{"engine_id": "ci", "source_type": "github_actions", "metric": "run_duration", "event_ref": "ci1", "observed": 9, )"
             R"("baseline": {"mean": 4, "stddev": 1.0}, )"
             R"("deviation": {"measure": 4.0, "unit": "modified_zscore", "degenerate": false}, )"
             R"("window": {"size": 50}, "confidence": {"status": "sufficient"}}, )"
             R"({"engine_id": "ci", "source_type": "github_actions", "metric": "run_duration", "event_ref": "ci2", "observed": 4, )"
             R"("baseline": {"mean": 4, "stddev": 0.0}, )"
             R"("deviation": {"measure": 0.0, "unit": "degenerate", "degenerate": true}, )"
             R"("window": {"size": 50}, "confidence": {"status": "sufficient"}}])");
  const fs::path env_file = dir_ / "shared.env";
  write_text(env_file, "PHASE4B_MODEL=x\n");
  ASSERT_EQ(::chmod(env_file.c_str(), 0666), 0);
  ASSERT_EQ(::setenv("TAVREN_ENV_FILE", env_file.c_str(), 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("TAVREN_ENV_FILE"); }
  } unset;
  const std::string warning =
      "tavren: ignoring environment file \"" + env_file.string() + "\": it is writable by group or others";
  const std::string note = "Co-occurrence: skipped 1 degenerate signals (of 2 total)";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> err;  // the lines before phase 4's own
  } cases[] = {
      {{"phase4", dir.string()}, {warning}},
      {{"phase4", dir.string(), "-v"}, {warning, note}},
      {{"phase4", "--verbose", dir.string()}, {warning, note}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() == 2 ? "no flag" : "verbose");
    fs::remove_all(dir / "phase4");
    Outcome o = run_tavren(c.args, dir_ / "scratch");
    EXPECT_EQ(o.code, 0) << o.err;
    std::vector<std::string> got = lines_of(o.err);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("phase 4: 2 signals (1 deviating), ", 0), 0u) << got.back();
    got.pop_back();
    EXPECT_EQ(got, c.err);
  }

  const Outcome help = run_tavren({"phase4", "--help"}, dir_ / "scratch");
  EXPECT_NE(help.out.find("-v,--verbose"), std::string::npos) << help.out;
}

// Standard output that cannot be written is the command's error, not an
// output cut short behind exit code 0. Once phase 4 has committed its run the
// line says that the knowledge base holds it, with exit code 3, so that
// nobody runs it again to retry.
TEST_F(DriverTest, AnOutputThatCannotBeWrittenIsAnError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  tavren_test::ChildOptions full;
  full.stdout_path = "/dev/full";
  const fs::path dir = workdir();
  ASSERT_EQ(run_tavren({"run", dir.string()}, dir_ / "scratch").code, 0);
  const std::string no_room = "tavren: error: cannot write standard output: No space left on device";
  // The help and the version too are output: not taken, they are the error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--help"}, {"run", "--help"}, {"verify", "--help"}}) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const Outcome o = run_tavren(args, dir_ / "scratch", full);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, no_room + "\n");
  }
  {
    const Outcome o = run_tavren({"phase5", dir.string()}, dir_ / "scratch", full);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(lines_of(o.err).back(), no_room) << o.err;
  }
  // Coverage is no family of phase 4's: a run without signals counts nothing.
  {
    const Outcome o = run_tavren({"phase4", dir.string()}, dir_ / "scratch", full);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(lines_of(o.err).back(), no_room) << o.err;
  }
  write_text(dir / "phase2" / "ci_signals.json",
             R"([{"engine_id": "ci", "source_type": "github_actions", "metric": "run_duration", "event_ref": "ci1", "observed": 9, )"
             R"("baseline": {"mean": 4, "stddev": 1.0}, )"
             R"("deviation": {"measure": 4.0, "unit": "modified_zscore", "degenerate": false}, )"
             R"("window": {"size": 50}, "confidence": {"status": "sufficient"}}])");
  fs::remove_all(dir / "phase4");
  const Outcome o = run_tavren({"phase4", dir.string()}, dir_ / "scratch", full);
  EXPECT_EQ(o.code, 3);
  const std::vector<std::string> lines = lines_of(o.err);
  ASSERT_EQ(lines.size(), 2u) << o.err;
  EXPECT_EQ(lines[0].rfind("phase 4: 1 signals (1 deviating), ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], no_room + " (after the run was committed: " + (dir / "phase4" / "knowledge.db").string() +
                          " holds it, so running phase 4 again would count it twice)");
  EXPECT_TRUE(fs::exists(dir / "phase4" / "phase4_summary.json"));
}

// A reader that leaves early (`tavren phase4 DIR | head -c 1`) makes the
// write fail: the command says so and exits 1, or 3 once phase 4 has counted
// the run, rather than ending by SIGPIPE without a word after the commit.
TEST_F(DriverTest, AReaderThatLeftEarlyIsAnError) {
  tavren_test::ChildOptions gone;
  gone.stdout_reader_gone = true;
  const fs::path dir = workdir(ci_events());
  const std::string broken = "tavren: error: cannot write standard output: Broken pipe";
  const std::string counted = " (after the run was committed: " + (dir / "phase4" / "knowledge.db").string() +
                              " holds it, so running phase 4 again would count it twice)";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string last_line;
  } cases[] = {
      {{"run", dir.string()}, 3, broken + counted},
      {{"phase4", dir.string()}, 3, broken + counted},
      {{"phase5", dir.string()}, 1, broken},
      {{"--version"}, 1, broken},
      {{"phase3", "--help"}, 1, broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome o = run_tavren(c.args, dir_ / "scratch", gone);
    EXPECT_EQ(o.code, c.code) << o.err;
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(lines_of(o.err).back(), c.last_line) << o.err;
  }
}

// Without a knowledge base no pattern can match: phase 5 says so, and where
// it looked, rather than leave it to read as "nothing recurred". A link
// there that leads nowhere is said to be one: phase 4 would not make the
// knowledge base there, but refuse it. Without explanations every change's
// description is empty, which phase 5 and verify say as well.
TEST_F(DriverTest, PhaseFiveSaysWhatItWentWithout) {
  const fs::path dir = workdir(ci_events());
  ASSERT_EQ(run_tavren({"run", dir.string()}, dir_ / "scratch").code, 0);
  fs::copy_file(dir / "phase5" / "advisory.json", dir_ / "before.json");
  const fs::path kb = dir / "phase4" / "knowledge.db";
  const std::string none = "tavren: phase 5 matched no pattern: there is no knowledge base at " + kb.string() +
                           " (phase 4 makes it)";
  const std::string nowhere = "tavren: phase 5 matched no pattern: the knowledge base " + kb.string() +
                              " is a link to '" + (dir_ / "gone.db").string() +
                              "', which leads nowhere (phase 4 refuses it)";
  const std::string unexplained = "tavren: phase 5 described no change: it found no " +
                                  (dir / "phase3" / "explanations.json").string() + " (phase 3 writes it)";
  const std::vector<std::string> phase5 = {"phase5", dir.string()};
  const std::vector<std::string> verify = {"verify", dir.string(), "--previous", (dir_ / "before.json").string()};
  const struct {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // of the three above
  } cases[] = {
      {"with a knowledge base and explanations", [] {}, phase5, {}},
      {"without a knowledge base", [&] { fs::remove_all(dir / "phase4"); }, phase5, {none}},
      {"with a link that leads nowhere",
       [&] {
         fs::create_directories(dir / "phase4");
         fs::create_symlink(dir_ / "gone.db", kb);
       },
       phase5, {nowhere}},
      {"without explanations either", [&] { fs::remove(dir / "phase3" / "explanations.json"); }, phase5,
       {unexplained, nowhere}},
      {"verify without explanations", [] {}, verify, {unexplained, nowhere}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const Outcome o = run_tavren(c.args, dir_ / "scratch");
    EXPECT_EQ(o.code, 0) << o.err;
    for (const std::string& line : {none, nowhere, unexplained}) {
      const bool wanted = std::find(c.lines.begin(), c.lines.end(), line) != c.lines.end();
      EXPECT_EQ(o.err.find(line + "\n") != std::string::npos, wanted) << line << "\n" << o.err;
    }
  }
  const Outcome o = run_tavren({"phase4", dir.string()}, dir_ / "scratch");
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("it is a link to '" + (dir_ / "gone.db").string() + "', which does not exist"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "gone.db"));
}

// An expired entry leaves accepted_deviations.json only with what phase 5
// writes, and "removed expired entry" is said once it has left, before the
// entry that accepts nothing. A command that fails after the clean-up (a
// folder at one of phase 5's names, a FILE that verify refuses) leaves the
// file byte for byte as its user wrote it, and nothing hidden beside it. A
// rewrite that cannot be made at all (a DIR this user may not write) is
// said, and the command goes on.
TEST_F(DriverTest, ExpiredAcceptancesLeaveOnlyWithWhatPhaseFiveWrites) {
  const fs::path base = workdir(ci_events());
  ASSERT_EQ(run_tavren({"run", base.string()}, dir_ / "scratch").code, 0);
  const fs::path before = dir_ / "before.json";
  fs::copy_file(base / "phase5" / "advisory.json", before);
  const fs::path dir = dir_ / "case";
  const fs::path accepted = dir / "accepted_deviations.json";
  const std::string written = R"([
  {"family": "ci", "metric": "run_duration",   "expires_at": "2024-03-01"},
  {"family": "ci",  "metric": "run_duraton"}
])";
  const std::string rewritten = R"([
  {
    "family": "ci",
    "metric": "run_duraton"
  }
])";
  const std::string removed = "tavren: removed expired entry 1 (ci/run_duration, expires_at 2024-03-01) from " +
                              accepted.string();
  const std::string unknown = "tavren: entry 2 (ci/run_duraton) of " + accepted.string() +
                              " accepts nothing: ci has no metric \"run_duraton\" (its metrics: run_duration, "
                              "run_failed)";
  auto folder_at = [&](const char* name) {
    return [&dir, name] {
      fs::remove(dir / "phase5" / name);
      fs::create_directories(dir / "phase5" / name / "inner");
    };
  };
  const std::vector<std::string> phase5 = {"phase5", dir.string()};
  const std::vector<std::string> verify = {"verify", dir.string(), "--previous", before.string()};
  const std::vector<std::string> verify_nothing = {"verify", dir.string(), "--previous", (dir_ / "none").string()};
  const std::vector<std::string> verify_list = {"verify", dir.string(), "--previous", (dir_ / "list.json").string()};
  write_text(dir_ / "list.json", "[]");
  const struct {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> args;
    int code;
    bool rewrites;
    std::vector<std::string> err;  // the start of each line
  } cases[] = {
      {"run", [] {}, {"run", dir.string()}, 0, true,
       {"phase 2: ", "phase 3: ", "phase 4: ", removed, unknown, "phase 5: "}},
      {"phase5", [] {}, phase5, 0, true, {removed, unknown, "phase 5: "}},
      {"phase5 without signals", [&] { fs::remove_all(dir / "phase2"); }, phase5, 0, true,
       {removed, unknown, "phase 5: no signals, nothing written"}},
      {"verify", [] {}, verify, 0, true, {removed, unknown, "verify: verified in "}},
      // Phase 5's files are written, then the missing FILE is the error.
      {"verify, nothing at FILE", [] {}, verify_nothing, 1, true,
       {removed, unknown, "tavren: error: Previous advisory not found: "}},
      {"verify without signals", [&] { fs::remove_all(dir / "phase2"); }, verify, 0, true,
       {removed, unknown, "verify: no_current_data in "}},
      {"phase5, a folder at chat.txt", folder_at("chat.txt"), phase5, 1, false,
       {unknown, "tavren: error: cannot replace " + (dir / "phase5" / "chat.txt").string() + ": Is a directory"}},
      {"verify, a folder at chat.txt", folder_at("chat.txt"), verify, 1, false,
       {unknown, "tavren: error: cannot replace " + (dir / "phase5" / "chat.txt").string() + ": Is a directory"}},
      {"verify, a folder at verification.json", folder_at("verification.json"), verify, 1, false,
       {unknown, "tavren: error: cannot replace " + (dir / "phase5" / "verification.json").string() +
                     ": Is a directory"}},
      {"verify, FILE no advisory", [] {}, verify_list, 1, false,
       {unknown, "tavren: error: the previous advisory " + (dir_ / "list.json").string() +
                     " must be a JSON map, not array"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::copy(base, dir, fs::copy_options::recursive);
    write_text(accepted, written);
    c.make();
    const Outcome o = run_tavren(c.args, dir_ / "scratch");
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(core::read_file(accepted), c.rewrites ? rewritten : written);
    const std::vector<std::string> err = lines_of(o.err);
    ASSERT_EQ(err.size(), c.err.size()) << o.err;
    for (std::size_t i = 0; i < err.size(); ++i) EXPECT_EQ(err[i].substr(0, c.err[i].size()), c.err[i]);
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    }
  }

  // A DIR that this user may not write: phase 5 writes its files, and the
  // expired entry stays.
  if (!tavren_test::read_only_folders_hold(dir_ / "scratch")) return;
  fs::remove_all(dir);
  fs::copy(base, dir, fs::copy_options::recursive);
  write_text(accepted, written);
  fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
  tavren_test::ChildOptions obey;
  obey.obey_permissions = true;
  const Outcome o = run_tavren(phase5, dir_ / "scratch", obey);
  fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(core::read_file(accepted), written);
  const std::vector<std::string> want = {
      "tavren: expired entry 1 (ci/run_duration, expires_at 2024-03-01) of " + accepted.string() +
          " no longer counts, but stays in the file",
      "tavren: cannot remove the expired entries from " + accepted.string() +
          ": cannot create a temporary file for " + accepted.string() + ": Permission denied",
      unknown, "phase 5: "};
  const std::vector<std::string> err = lines_of(o.err);
  ASSERT_EQ(err.size(), want.size()) << o.err;
  for (std::size_t i = 0; i < err.size(); ++i) EXPECT_EQ(err[i].substr(0, want[i].size()), want[i]);
}

// With SOURCE_DATE_EPOCH every phase takes that instant as now: two runs on
// the same events write the same bytes (without it their times, written to
// the microsecond, differ). A value that is no
// whole number of seconds is refused before anything runs.
TEST_F(DriverTest, SourceDateEpochFixesTheTime) {
  const fs::path first = workdir(ci_events());
  const fs::path second = dir_ / "again";
  fs::copy(first, second, fs::copy_options::recursive);
  ::setenv("SOURCE_DATE_EPOCH", "1772443800", 1);
  const Outcome a = run_tavren({"run", first.string()}, dir_ / "scratch");
  const Outcome b = run_tavren({"run", second.string()}, dir_ / "scratch");
  ASSERT_EQ(a.code, 0) << a.err;
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  int compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(first)) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "events") continue;
    const fs::path other = second / fs::relative(entry.path(), first);
    EXPECT_EQ(core::read_file(entry.path()), core::read_file(other)) << entry.path();
    ++compared;
  }
  EXPECT_GE(compared, 8);  // explanations, knowledge base, summary, the advisory and its texts
  EXPECT_NE(core::read_file(first / "phase3" / "explanations.json").find("\"generated_at\": \"2026-03-02T09:30:00Z\""),
            std::string::npos);

  for (const char* bad : {"soon", "-1", "1.5", "253402300800"}) {
    ::setenv("SOURCE_DATE_EPOCH", bad, 1);
    const Outcome o = run_tavren({"phase3", first.string()}, dir_ / "scratch");
    EXPECT_EQ(o.code, 2) << bad;
    EXPECT_EQ(o.err, std::string("tavren: error: SOURCE_DATE_EPOCH must be a whole number of seconds since "
                                 "1970-01-01 UTC, up to 253402300799, not '") +
                         bad + "'; see tavren phase3 --help\n");
  }
  ::unsetenv("SOURCE_DATE_EPOCH");
}

// Every help names what its command writes, the exit codes and every
// environment setting, and exits 0 with nothing on standard error.
TEST_F(DriverTest, HelpSaysWhatACommandWritesItsExitCodesAndSettings) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> says;
  } cases[] = {
      {{"--help"}, {"Usage: tavren [OPTIONS] SUBCOMMAND", "-V,--version", "phase2/", "phase5/"}},
      {{"run", "--help"},
       {"Usage: tavren run", "--parallel N", "one family after the other", "human summary", "  3  phase 4 committed"}},
      {{"phase2", "--help"}, {"Usage: tavren phase2", "DIR/phase2/<family>_signals.json"}},
      {{"phase3", "--help"}, {"Usage: tavren phase3", "DIR/phase3/explanations.json"}},
      {{"phase4", "--help"},
       {"Usage: tavren phase4", "DIR/phase4/knowledge.db", "counts them twice", "  3  phase 4 committed"}},
      {{"phase5", "--help"}, {"Usage: tavren phase5", "DIR/phase5/advisory.json", "investigation_prompt.txt"}},
      {{"verify", "--help"}, {"Usage: tavren verify", "--previous FILE", "verification.json", "only phase 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome o = run_tavren(c.args, dir_ / "scratch");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    std::vector<std::string> says = c.says;
    says.insert(says.end(), {"Exit codes:", "  0  ", "  1  ", "  2  ", "PHASE4B_ENABLED", "PHASE31_ENABLED",
                             "PHASE4B_MODEL", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY", "TAVREN_ANTHROPIC_BASE_URL",
                             "TAVREN_OPENROUTER_BASE_URL", "TAVREN_ENV_FILE", "TZ"});
    for (const std::string& text : says) EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
    // Phase 4's settings and the one every command reads under headings
    // of their own.
    const std::size_t every = o.out.find("\nEnvironment (read by every command):\n  SOURCE_DATE_EPOCH  ");
    EXPECT_NE(every, std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("SOURCE_DATE_EPOCH"), o.out.find("SOURCE_DATE_EPOCH", every)) << o.out;
    const std::size_t phase4_only = o.out.find("Environment (read by phase 4 only):");
    const bool reads_phase4 = c.args.front() == "--help" || c.args.front() == "run" || c.args.front() == "phase4";
    EXPECT_EQ(phase4_only != std::string::npos, reads_phase4) << o.out;
    if (reads_phase4) {
      EXPECT_LT(phase4_only, every);
    }
  }
}

TEST_F(DriverTest, VersionIsTheOneSetInTheBuild) {
  for (const char* flag : {"--version", "-V"}) {
    Outcome o = run_tavren({flag}, dir_ / "scratch");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, std::string("tavren ") + TAVREN_VERSION + "\n");
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
