// tavren: runs the analysis phases on one work directory.
//
//   tavren run DIR                 every phase, in order
//   tavren phase2 DIR              deviation signals of all families
//   tavren phase3 DIR              explanations of the signals
//   tavren phase4 DIR              patterns: recognition, discovery, promotion, decay
//   tavren phase5 DIR [--scope S]  the advisory and its texts
//   tavren verify DIR --previous FILE [--scope S]
//                                  phase 5 again, compared with an advisory kept earlier
//   tavren --version               the version set in the top CMakeLists.txt
//
// One line per phase on standard error, and the libraries' warnings (with -v
// also their notes, -vv their debug notes); `phase4` and `phase5` also print their
// result as JSON on standard output, `run` the advisory's human summary,
// `verify` its report (or, without one, the reason). A `run` whose phase 2
// finds no signal stops there with one line that says why, and exit code 0:
// a young work directory is no failure. Every error is one line on standard error
// ("tavren: error: ..."), with exit code 2 when the command line is wrong (an
// unknown command or option, a bad value, a DIR that is not a work directory)
// and nothing was run, exit code 1 when a run fails, and exit code 3 when a
// step after phase 4's commit to the knowledge base failed (its summary, or in
// `run` phase 5 and the printing: the run counts, and running phase 4 again
// would count it twice). A command is one row
// of the table in main(); report() is the one place that turns an error into
// its line and exit code.

#include <CLI/CLI.hpp>
#include <dirent.h>
#include <malloc.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/file_read.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/printable.h"
#include "core/utf8.h"
#include "dravik/dravik.h"
#include "error_line.h"
#include "help_text.h"
#include "ormatel/sqlite_ormatel.h"
#include "option_hint.h"
#include "quelmor/quelmor.h"
#include "sondrel/sondrel.h"
#include "standard_output.h"
#include "tavren/accepted.h"
#include "veltran/veltran.h"
#include "whole_number.h"
#include "workdir/events.h"
#include "workdir/signal_files.h"
#include "workdir_lock.h"

namespace fs = std::filesystem;
using tavren_cli::whole_number;
using tavren_cli::write_out;

namespace {

using tavren_cli::kExitFailure;
using tavren_cli::kExitUsage;
// Phase 4 committed its run to the knowledge base and a step after that
// failed: the run counts, so a retry must not run phase 4 again. Not 1, which
// a script may take for "nothing happened, try again".
constexpr int kExitCounted = 3;

// The command line, or the DIR it names, is wrong; nothing has run.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Phase2Options {
  int parallel = 0;  // 0: sequential run of all families
  int window_size = 50;
  int min_baseline = 5;
};

class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string shown(const fs::path& path) { return core::printable(path.string()); }

fs::path knowledge_base(const fs::path& dir) { return dir / "phase4" / "knowledge.db"; }

// Runs `step`, which follows a phase-4 run: when the run committed, a failure
// of the step is a RunCountedError, so that nobody runs phase 4 again to
// retry what has counted already.
template <typename Step>
void after_phase4(const core::json& result, const fs::path& dir, Step step) {
  try {
    step();
  } catch (const sondrel::RunCountedError&) {
    throw;
  } catch (const std::exception& e) {
    if (result["status"] == "no_signals") throw;
    throw sondrel::RunCountedError(e.what(), knowledge_base(dir));
  }
}

// The last component of `path`, ignoring trailing separators.
std::string last_name(const fs::path& path) {
  fs::path p = path.lexically_normal();
  return p.has_filename() ? p.filename().string() : p.parent_path().filename().string();
}

// Refuses, before any folder is created, a DIR that is not a work directory
// whose events/ can be listed.
void check_workdir(const fs::path& dir) {
  if (dir.empty()) throw UsageError("DIR is an empty path (give the work directory, such as . for this folder)");
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  if (st.type() == fs::file_type::not_found) throw UsageError(shown(dir) + " does not exist");
  if (ec) throw UsageError(shown(dir) + " cannot be read: " + ec.message());
  if (st.type() != fs::file_type::directory) throw UsageError(shown(dir) + " is not a directory");
  const fs::path events = dir / "events";
  const std::string holds = " (a work directory holds its event files in events/)";
  bool found = false;
  try {
    found = core::folder_at(events);
  } catch (const core::NotAFolderError& e) {
    // A file, or a link that leads nowhere, in the way of the folder.
    throw UsageError(e.what() + holds);
  } catch (const std::system_error& e) {
    // The folder may well be there (an I/O error, a loop of links, a DIR
    // this user may not enter): the system's reason, as for the listing.
    throw UsageError(e.what());
  }
  if (!found) {
    const std::string hint =
        last_name(dir) == "events" ? " (give the folder that holds events/, not events/ itself)" : holds;
    throw UsageError(shown(dir) + " has no events/ folder" + hint);
  }
  try {
    const core::FolderListing listing(events);
  } catch (const std::system_error& e) {
    throw UsageError(e.what());
  }
}

// For a run of every phase in one process, and for phase 5 alone (which
// reads every input file): what a phase frees stays with the
// allocator for the next one, and so do large blocks (up to 32 MiB), which
// otherwise are mappings of their own, handed back when freed. Memory handed
// back and taken again is touched afresh, and on some machines (virtual ones
// above all) that first touch costs more than the work done in the memory:
// kept, a 2,000-commit run takes about 48,000 page faults in place of 68,000
// and a sixth less processor time, for a peak 15 to 25% higher.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

struct Phase2Count {
  std::size_t files = 0;    // entries of events/ it read
  std::size_t signals = 0;  // signals it wrote
};

// SOURCE_DATE_EPOCH, the common setting of tools whose output must come out
// the same from the same input: when set, every phase takes that instant as
// now, so the times it writes and the identifiers hashed from them are the
// same from run to run (and from build to build: scripts/compare-builds).
void fix_clock_from_environment() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return;
  // Up to the last second of the year 9999, the last that time texts show.
  constexpr long long kLast = 253402300799;
  long long seconds = 0;
  const std::string_view digits(text);
  bool whole = digits.size() <= 12;
  for (const char c : digits) {
    whole = whole && c >= '0' && c <= '9';
    if (whole) seconds = seconds * 10 + (c - '0');
  }
  if (!whole || seconds > kLast) {
    throw UsageError("SOURCE_DATE_EPOCH must be a whole number of seconds since 1970-01-01 UTC, up to " +
                     std::to_string(kLast) + ", not '" + std::string(digits) + "'");
  }
  const core::TimePoint now{std::chrono::seconds(seconds)};
  core::set_clock([now] { return now; });
}

// Runs phase 2 and says what it read and wrote.
Phase2Count run_phase2(const fs::path& dir, const Phase2Options& o) {
  Stopwatch sw;
  quelmor::Quelmor engine(dir, o.window_size, o.min_baseline);
  size_t files = workdir::count_event_entries(engine.events_path());
  std::vector<std::string> failed;
  auto say_failure = [&](const std::string& family, const std::string& message) {
    std::fprintf(stderr, "  [Phase 2] %s failed: %s\n", family.c_str(), message.c_str());
    failed.push_back(family);
  };
  // Once every event file is read, the memory the reading went through goes
  // back to the system: the families' signals are held for long after.
  auto hand_back_memory = [] { malloc_trim(0); };
  auto results = o.parallel > 0 ? engine.run_all_parallel(o.parallel, say_failure, hand_back_memory)
                                : engine.run_all(hand_back_memory);
  // A family that failed fails the phase, which then wrote none of its files.
  if (!failed.empty()) {
    std::string names;
    for (const std::string& family : failed) names += (names.empty() ? "" : ", ") + family;
    throw std::runtime_error("phase 2 failed for " + std::to_string(failed.size()) + " of " +
                             std::to_string(results.size()) + " families (" + names + "), so it left " +
                             shown(engine.output_path()) + " as it was");
  }
  size_t signals = 0;
  for (const auto& [family, list] : results) signals += list.size();
  std::fprintf(stderr, "phase 2: read %zu event files, wrote %zu signals to %s in %.2f s\n", files, signals,
               shown(engine.output_path()).c_str(), sw.seconds());
  return {files, signals};
}

// Whether `entry` of the folder open as `folder` (the file at `path`) is a
// regular file, after links. False for one that went meanwhile, and for one
// that cannot be looked at (a loop of links, a link through a file or into a
// folder this user may not enter, a name too long): nothing tells what it
// is. Any other failure (an I/O error) throws std::system_error naming it.
bool regular_entry(int folder, const dirent& entry, const fs::path& path) {
  if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) return entry.d_type == DT_REG;
  struct stat st;
  if (::fstatat(folder, entry.d_name, &st, 0) == 0) return S_ISREG(st.st_mode);
  switch (errno) {
    case ENOENT:
    case ELOOP:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ENAMETOOLONG:
      return false;
    default:
      throw std::system_error(errno, std::generic_category(), "cannot look at " + path.string());
  }
}

// The folders of phases 3 to 5 that hold a file, "" when none does. Only
// for a message: a folder this user may not list, or an entry that cannot
// be looked at, is passed over, as the clean-up of hidden files passes them
// over (the phases write there by name all the same); an I/O error throws
// std::system_error naming the folder or entry.
std::string folders_with_files(const fs::path& dir) {
  std::vector<std::string> held;
  for (const char* phase : {"phase3", "phase4", "phase5"}) {
    core::FolderListing listing(dir / phase, {ENOENT, ENOTDIR, EACCES, EPERM});
    while (const dirent* entry = listing.next()) {
      if (regular_entry(listing.fd(), *entry, dir / phase / entry->d_name)) {
        held.push_back(shown(dir / phase));
        break;
      }
    }
  }
  return core::spoken_list(held);
}

// Why phase 2 wrote no signal, said after "no signals": no event file at all
// (`event_files`, the entries of events/, is 0), or a metric is judged only
// once its family has min_baseline earlier events within the window, which
// more events mend unless the window itself is the smaller. `settings` are
// those phase 2 ran with, or nullptr where they are not known (phase 3
// alone): the defaults are then said as such.
std::string why_no_signals(const fs::path& dir, std::size_t event_files, const Phase2Options* settings) {
  if (event_files == 0) return ": " + shown(dir / "events") + " holds no event file (*.json)";
  const Phase2Options o = settings != nullptr ? *settings : Phase2Options{};
  const std::string needs = "each metric needs " + std::to_string(o.min_baseline) + " earlier events of its family";
  const std::string window = std::to_string(o.window_size);
  if (o.window_size < o.min_baseline) {
    return " (" + needs + " before it is judged, and a window of " + window +
           " events never holds that many: --window-size must be at least --min-baseline)";
  }
  const std::string defaults = settings != nullptr ? "" : "with phase 2's default --min-baseline and --window-size, ";
  return " yet (" + defaults + needs + ", within the last " + window + ", before it is judged)";
}

// Says why phase 2 wrote no signal (why_no_signals). What an earlier run left
// in the later phases' folders stays, and is said, since phase 5 and a
// reader of those files would otherwise take it for this run's. `earlier`
// is folders_with_files(dir), looked at before phase 2 ran (which writes in
// none of them), so that an I/O error there ends the run before anything is
// written.
void say_no_signals(const fs::path& dir, const Phase2Options& o, const Phase2Count& count,
                    const std::string& earlier) {
  std::fprintf(stderr, "run: no signals%s; phases 3 to 5 not run\n", why_no_signals(dir, count.files, &o).c_str());
  if (!earlier.empty()) {
    std::fprintf(stderr, "run: %s still %s the files of an earlier run, left as they were\n", earlier.c_str(),
                 earlier.find(" and ") == std::string::npos ? "holds" : "hold");
  }
}

// Phase 3 finds no signal where phase 2 wrote none, or never ran: its error
// says which folder it read, and then why, as `run` says it.
std::string no_signal_read(const dravik::Dravik& engine) {
  const std::string read = " " + shown(engine.phase2_path());
  if (workdir::existing_signal_files(engine.phase2_path(), dravik::SIGNAL_FILES).empty()) {
    return read + " holds no signal file (phase 2 writes them)";
  }
  const fs::path& dir = engine.tvn_dir();
  return read + " holds no signal" + why_no_signals(dir, workdir::count_event_entries(dir / "events"), nullptr);
}

void run_phase3(const fs::path& dir) {
  Stopwatch sw;
  dravik::Dravik engine(dir);
  const dravik::Explanations explanations = [&] {
    try {
      return engine.run();
    } catch (const core::NotFoundError& e) {
      throw core::NotFoundError(e.what() + no_signal_read(engine));
    }
  }();
  std::fprintf(stderr, "phase 3: wrote %zu explanations to %s in %.2f s\n", explanations.size(),
               shown(engine.output_path() / "explanations.json").c_str(), sw.seconds());
}

// --scope, which names the project in the advisory's title, its identifier
// and every text: UTF-8, and not empty (a title would end in its dash). It
// is refused here, before any phase has run, rather than by phase 5 after
// the others have committed.
CLI::Validator scope_name() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (value.empty()) {
          return "an empty scope names no project (leave --scope out for the default, tavren-engine)";
        }
        if (core::utf8_error_offset(value) == std::string::npos) return {};
        return "'" + value + "' is not valid UTF-8";
      },
      "");
}

// --previous, which names a file only when it is not empty: the empty text
// is refused before anything runs, as an empty DIR is.
CLI::Validator nonempty_path() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return value.empty() ? "an empty path names no file (give the earlier advisory.json, a copy kept outside "
                               "DIR/phase5)"
                             : "";
      },
      "");
}

// Runs phase 4 with the default parameters and returns its summary.
core::json run_phase4(const fs::path& dir) {
  Stopwatch sw;
  sondrel::Sondrel engine(dir);
  core::json result = engine.run();
  after_phase4(result, dir, [&] { engine.close(); });
  if (result["status"] == "no_signals") {
    std::fprintf(stderr, "phase 4: no signals in %s in %.2f s\n", shown(engine.phase2_path()).c_str(), sw.seconds());
  } else {
    std::fprintf(stderr,
                 "phase 4: %s signals (%s deviating), %s recognized, %s incremented, %s discovered, %s promoted, "
                 "%s expired, %s knowledge artifacts; wrote %s in %.2f s\n",
                 result["total_signals"].dump().c_str(), result["deviating_signals"].dump().c_str(),
                 result["patterns_recognized"].dump().c_str(), result["patterns_incremented"].dump().c_str(),
                 result["patterns_discovered"].dump().c_str(), result["patterns_promoted"].dump().c_str(),
                 result["patterns_expired"].dump().c_str(), result["knowledge_artifacts"].dump().c_str(),
                 shown(engine.output_path() / "phase4_summary.json").c_str(), sw.seconds());
  }
  return result;
}

// Phase 5 matches the changes with the knowledge base only when there is
// one: without it no pattern can match, which is said rather than left to
// read as "no pattern recurred". A link that leads nowhere is no knowledge
// base to phase 5 either, but phase 4 does not make one there: it refuses it.
void say_if_no_knowledge_base(const fs::path& dir) {
  const fs::path kb = knowledge_base(dir);
  std::error_code ec;
  if (fs::exists(kb, ec) || ec) return;
  if (fs::is_symlink(fs::symlink_status(kb, ec))) {
    std::fprintf(stderr,
                 "tavren: phase 5 matched no pattern: the knowledge base %s is a link to '%s', which leads nowhere "
                 "(phase 4 refuses it)\n",
                 shown(kb).c_str(), shown(fs::read_symlink(kb, ec)).c_str());
    return;
  }
  std::fprintf(stderr, "tavren: phase 5 matched no pattern: there is no knowledge base at %s (phase 4 makes it)\n",
               shown(kb).c_str());
}

// Phase 5 takes each change's description from its explanation, and reads
// a missing phase3/explanations.json as no explanation at all: every
// description is then empty, which is said rather than left to be found in
// the advisory.
void say_if_no_explanations(const fs::path& dir) {
  const fs::path file = dir / "phase3" / "explanations.json";
  std::error_code ec;
  if (fs::exists(file, ec) || ec) return;
  std::fprintf(stderr, "tavren: phase 5 described no change: it found no %s (phase 3 writes it)\n",
               shown(file).c_str());
}

// Said after a phase-5 run that wrote an advisory: the inputs it went without.
void say_missing_inputs(const fs::path& dir) {
  say_if_no_explanations(dir);
  say_if_no_knowledge_base(dir);
}

// Runs phase 5 and returns its result.
core::json run_phase5(const fs::path& dir, const std::string& scope) {
  Stopwatch sw;
  veltran::Veltran engine(dir);
  core::json result = engine.run(scope);
  const core::json& advisory = result["advisory"];
  if (advisory.is_null()) {
    std::fprintf(stderr, "phase 5: %s, nothing written in %.2f s\n",
                 result["status"] == "no_signals" ? "no signals" : "no significant changes", sw.seconds());
  } else {
    const core::json& summary = advisory["summary"];
    std::fprintf(stderr, "phase 5: %s changes (%s accepted), %s pattern matches; wrote %s in %.2f s\n",
                 summary["significant_changes"].dump().c_str(), summary["accepted_changes"].dump().c_str(),
                 summary["known_patterns_matched"].dump().c_str(), shown(engine.output_path()).c_str(),
                 sw.seconds());
    say_missing_inputs(dir);
  }
  return result;
}

// Runs phase 5 and compares its advisory with the one at `previous`, a path
// taken as it is. The report goes to standard output; so does the reason when
// phase 5 finds nothing significant now. Nothing at `previous` is an error
// (phase 5 has written its files by then): a script that checks a fix must
// not take a path it got wrong for a verified one.
void run_verify(const fs::path& dir, const std::string& previous, const std::string& scope) {
  Stopwatch sw;
  veltran::Veltran engine(dir);
  const core::json result = engine.verify(scope, previous);
  const std::string& status = result["status"].get_ref<const std::string&>();
  if (status != "no_current_data") say_missing_inputs(dir);
  if (status == "no_previous_advisory") throw std::runtime_error(result["message"].get<std::string>());
  // Without significant changes phase 5 never looks at FILE; a FILE that is
  // not there is still no check of a fix, which a script must not take for one.
  if (status == "no_current_data" && !core::regular_file_at(previous)) {
    throw std::runtime_error("Previous advisory not found: " + previous);
  }
  // Phase 5's files and the verification take their names together, after
  // the comparison, which reads a FILE that leads to phase 5's advisory (by
  // any path, a link included) as this run has written it: both sides are
  // then this very run. A copy made before the run is another file, even a
  // hard link, since the advisory is replaced by a new file.
  const fs::path own = engine.output_path() / "advisory.json";
  std::error_code ec;
  if (status == "verified" && fs::equivalent(previous, own, ec)) {
    std::fprintf(stderr,
                 "tavren: --previous names the advisory this run has just rewritten (%s): both sides are the same "
                 "run; pass a copy kept from before the fix\n",
                 shown(own).c_str());
  }
  // The reason may quote the path as given, whose bytes need not be text.
  const std::string text = status == "verified" ? result["verification_text"].get<std::string>()
                                                : core::printable(result["message"].get<std::string>());
  write_out(text);
  if (text.empty() || text.back() != '\n') write_out("\n");
  std::fprintf(stderr, "verify: %s in %.2f s\n", status.c_str(), sw.seconds());
}

void add_phase2_options(CLI::App* cmd, Phase2Options& o) {
  cmd->add_option("--parallel", o.parallel,
                  "run the families on N worker threads, 1 to 256 (default: none, one family after the other)")
      ->type_name("N")
      ->transform(whole_number(1, 256));
  cmd->add_option("--window-size", o.window_size, "events in the rolling baseline (default 50, at least 0)")
      ->type_name("W")
      ->transform(whole_number(0, INT_MAX));
  cmd->add_option("--min-baseline", o.min_baseline,
                  "earlier values needed before a value is judged (default 5, at least 1)")
      ->type_name("M")
      ->transform(whole_number(1, INT_MAX));
}

// A subcommand of the driver: its options and what it runs on DIR.
struct Command {
  const char* name;
  const char* help;
  std::function<void(CLI::App*)> add_options;  // may be empty
  std::function<void(const fs::path& dir)> run;
};

std::string command_names(const std::vector<Command>& commands) {
  std::string names;
  for (const Command& c : commands) names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

// The command that the command line names first, or "" when it names none.
std::string named_command(int argc, char** argv, const std::vector<Command>& commands) {
  if (argc < 2) return {};
  for (const Command& c : commands) {
    if (std::strcmp(argv[1], c.name) == 0) return c.name;
  }
  return {};
}

// The usage error that CLI11 raised, said in one line that names the problem.
std::string usage_message(const CLI::ParseError& e, const CLI::App& app, int argc, char** argv,
                          const std::vector<Command>& commands) {
  const std::string names = " (commands: " + command_names(commands) + ")";
  if (argc == 1) return "no command given" + names;
  const std::string first = argv[1];
  if (first[0] == '-') {
    std::string later;
    for (int i = 2; i < argc && later.empty(); ++i) {
      for (const Command& c : commands) {
        if (std::strcmp(argv[i], c.name) == 0) later = c.name;
      }
    }
    if (std::string problem = tavren_cli::option_before_command(first, app, later); !problem.empty()) return problem;
    return "unknown option '" + first + "' before the command" + names;
  }
  if (named_command(argc, argv, commands).empty()) {
    std::vector<std::string> known;
    for (const Command& c : commands) known.emplace_back(c.name);
    const std::string hint = tavren_cli::did_you_mean_command(first, known);
    return "unknown command '" + first + "'" + (hint.empty() ? names : hint);
  }
  return first + ": " + tavren_cli::usage_problem(e, app);
}

// The one sink of the libraries' loggers: standard error, the message alone
// (the lines a user must see begin "tavren: " by their own text). Warnings
// always; with -v also info, with -vv also debug.
void install_log_sink(int verbosity) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern("%v");
  core::install_log_sink(std::move(sink), verbosity >= 2   ? spdlog::level::debug
                                          : verbosity == 1 ? spdlog::level::info
                                                           : spdlog::level::warn);
}

// Prints the one line of an error and gives its exit code. A usage error
// points to the help of `command`, the command it is about, or to the
// driver's when it is about none.
int report(const std::string& message, int code, const std::string& command = {}) {
  return tavren_cli::report_error("tavren", message, code, command);
}

}  // namespace

int main(int argc, char** argv) {
  // A write beyond the file-size limit (ulimit -f) is that write's error,
  // named and reported like a full disk, not a silent end of the process
  // half-way through a run; likewise a reader that went away (`tavren phase4
  // DIR | head -c 1`), with exit code 3 once phase 4 has counted the run.
  tavren_cli::ignore_write_signals();
  CLI::App app{"tavren: tells, in plain language, when a project drifts from its own normal", "tavren"};
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", "tavren " TAVREN_VERSION, "Print the version and exit");
  app.footer(tavren_cli::main_help_footer());
  std::string dir;
  Phase2Options p2;

  std::string scope = "tavren-engine";
  auto add_scope = [&scope](CLI::App* c) {
    c->add_option("--scope", scope, "the name the advisory gives the project (default tavren-engine)")
        ->type_name("S")
        ->check(scope_name());
  };
  std::string previous;
  int verbosity = 0;

  const std::vector<Command> commands = {
      {"run", "run every phase on the work directory, in order",
       [&](CLI::App* c) {
         add_phase2_options(c, p2);
         add_scope(c);
       },
       [&](const fs::path& d) {
         // What can be checked before phase 4 counts the run is checked
         // first: an accepted-deviations file that phase 5 would refuse, a
         // folder of a phase that it could not write into, or a name of
         // phase 5's files that it could not replace, stops the run before
         // any phase has written.
         tavren::accepted::AcceptedDeviations(d).load();
         for (const char* folder : {"phase2", "phase3", "phase4", "phase5"}) core::check_writable_folder(d / folder);
         for (const char* name : veltran::kRunFiles) core::check_replaceable(d / "phase5" / name);
         const std::string earlier = folders_with_files(d);
         keep_freed_memory();
         if (const Phase2Count count = run_phase2(d, p2); count.signals == 0) {
           say_no_signals(d, p2, count, earlier);
           return;
         }
         run_phase3(d);
         const core::json counted = run_phase4(d);
         after_phase4(counted, d, [&] {
           // Phase 5 is the largest phase and reads on threads of its own:
           // what the earlier phases kept goes back first, so that a large
           // run's peak stays near phase 5's own.
           malloc_trim(0);
           const core::json result = run_phase5(d, scope);
           if (result.contains("human_summary")) write_out(result["human_summary"].get<std::string>() + "\n");
         });
       }},
      {"phase2", "compute deviation signals for all families", [&](CLI::App* c) { add_phase2_options(c, p2); },
       [&](const fs::path& d) { run_phase2(d, p2); }},
      {"phase3", "explain every signal in plain English", {}, [&](const fs::path& d) { run_phase3(d); }},
      {"phase4", "learn recurring patterns into the knowledge base", {},
       [&](const fs::path& d) {
         const core::json result = run_phase4(d);
         after_phase4(result, d, [&] { write_out(core::to_indented(result) + "\n"); });
       }},
      {"phase5", "write the advisory: changes, evidence, patterns, three texts",
       [&](CLI::App* c) { add_scope(c); },
       [&](const fs::path& d) {
         // Phase 5 reads every input file and frees most of what it parsed
         // as it goes: kept, that memory serves the next file untouched.
         keep_freed_memory();
         write_out(core::to_indented(run_phase5(d, scope)) + "\n");
       }},
      {"verify", "run phase 5 again and compare it with an earlier advisory",
       [&](CLI::App* c) {
         c->add_option("--previous", previous, "the earlier advisory.json (keep a copy outside DIR/phase5)")
             ->type_name("FILE")
             ->required()
             ->check(nonempty_path());
         add_scope(c);
       },
       [&](const fs::path& d) { run_verify(d, previous, scope); }},
  };
  std::vector<CLI::App*> subcommands;
  for (const Command& c : commands) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    sub->add_option("DIR", dir, "work directory (holds events/)")->type_name("")->required();
    sub->add_flag("-v,--verbose", verbosity,
                  "also print what the phases note on the way, on standard error (-vv: their debug notes too)");
    if (c.add_options) c.add_options(sub);
    sub->footer(tavren_cli::command_help_footer(c.name));
    subcommands.push_back(sub);
  }

  try {
    tavren_cli::parse_command_line(app, {argv + 1, argv + argc});
  } catch (const CLI::Success& e) {
    // The help or the version: output like any other, which a standard
    // output that cannot take it (`tavren --version >/dev/full`) fails.
    try {
      return tavren_cli::write_help_or_version(app, e);
    } catch (const std::exception& failed) {
      return report(failed.what(), kExitFailure);
    }
  } catch (const CLI::ParseError& e) {
    return report(usage_message(e, app, argc, argv, commands), kExitUsage, named_command(argc, argv, commands));
  }

  install_log_sink(verbosity);
  const std::string command = named_command(argc, argv, commands);
  try {
    fix_clock_from_environment();
    check_workdir(dir);
    // Every command writes to DIR: commands on one work directory take turns.
    const tavren_cli::WorkdirLock lock(dir);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (subcommands[i]->parsed()) commands[i].run(dir);
    }
  } catch (const UsageError& e) {
    return report(e.what(), kExitUsage, command);
  } catch (const sondrel::RunCountedError& e) {
    return report(e.what(), kExitCounted);
  } catch (const ormatel::NeedsWriterError& e) {
    // Said by a reader that may not write the knowledge base or the files
    // beside it; a phase 5 of a user who may settles what is left, as its
    // first read, and writes no row.
    return report(std::string(e.what()) + "; run `tavren phase5 " + tavren_cli::shell_word(dir) +
                      "` once as a user who may write " + e.writers() +
                      ", which settles it and changes no committed row",
                  kExitFailure);
  } catch (const std::exception& e) {
    return report(e.what(), kExitFailure);
  }
  return 0;
}
