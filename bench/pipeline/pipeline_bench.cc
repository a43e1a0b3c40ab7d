// Pipeline benchmark: generates work directories and times each phase as the
// `tavren` command runs it (a process of its own, files written), against the
// floor: reading every event file once and parsing it with RapidJSON's DOM.
// The loaders that later phases use are timed too.
//
// Every measurement runs in a child process of its own, so each reports its own
// peak resident memory (from wait4) and starts from the same warm page cache.
// The time is the child's wall time, from fork to exit: what a user waits for;
// its processor time (from wait4 too) says how much of that ran on other
// cores, and moves less when other work shares the machine.
// Every row is run once per round, --repeat rounds, and reported by its
// medians.

#include <rapidjson/document.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/printable.h"
#include "dravik/explanations.h"
#include "generator.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: pipeline_bench [--commits 2000,20000] [--detail full,brief] [--repeat 5]\n"
    "                      [--keep DIR] [--tavren PATH]\n"
    "\n"
    "Generates a work directory per size and event detail (tavren-gen --event-detail:\n"
    "full events of about 2.9 KB, brief ones of about 1.7 KB, the same history),\n"
    "kept and reused in DIR with --keep, else made in a temporary folder and removed\n"
    "after the table (said first on standard error: at 20,000 commits, full and\n"
    "brief, some 390,000 files and 3 GiB, which take minutes to remove).\n"
    "Then times each row in a child process, in --repeat rounds of every row in\n"
    "order: the floor (read and parse every event file once), each tavren phase as\n"
    "the command runs it (phase 4 starting without a knowledge base each time), and\n"
    "the explanation loader. Prints, per work\n"
    "directory, the median seconds, the multiple of that directory's floor, the\n"
    "highest peak resident memory of the runs and their median processor time\n"
    "(user and system, all threads: less disturbed than seconds by other load).\n";

// One row of the table. A row runs either the tavren command with `args`
// (DIR stands for the work directory) or an operation of this program.
struct Row {
  const char* label;
  std::vector<std::string> args;  // tavren arguments, or empty for `op`
  const char* op = nullptr;       // an operation of child_main
  const char* fresh = nullptr;    // removed from DIR before each run (not timed)
};

// The rows, in the order they must run: each phase reads what the earlier
// ones wrote. A later phase is one more line here.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"floor (read+parse)", {}, "floor"},
      {"tavren phase2", {"phase2", "DIR"}},
      {"tavren phase2 --parallel 4", {"phase2", "--parallel", "4", "DIR"}},
      {"tavren phase3", {"phase3", "DIR"}},
      {"load_explanations", {}, "load_explanations"},
      // Each run starts without a knowledge base, so each discovers and
      // stores what the first run of a project would.
      {"tavren phase4", {"phase4", "DIR"}, nullptr, "phase4"},
      // Phase 5 reads what the phase-4 row left; the whole run, like phase
      // 4, starts without a knowledge base.
      {"tavren phase5", {"phase5", "DIR"}},
      {"tavren run --parallel 4", {"run", "--parallel", "4", "DIR"}, nullptr, "phase4"},
  };
  return table;
}

struct Measure {
  double seconds = 0.0;
  double cpu_seconds = 0.0;  // user and system time of the child and its threads
  long peak_kib = 0;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The keys phases 4 and 5 read of an explanation.
const core::JsonFilter kDetails{{{"metric", nullptr}}};
const core::JsonFilter kLoaded{{{"engine_id", nullptr},
                                {"source_type", nullptr},
                                {"signal_ref", nullptr},
                                {"summary", nullptr},
                                {"details", &kDetails}}};

// Child mode: runs one operation of this program; exits non-zero on failure.
int child_main(const std::string& op, const fs::path& dir) {
  try {
    if (op == "floor") {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(dir / "events")) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const fs::path& file : files) {
        std::string text = read_all(file);
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        if (doc.HasParseError() || !doc.IsObject()) throw std::runtime_error("bad event file " + file.string());
      }
      return 0;
    }
    if (op == "load_explanations") {
      const core::json list = dravik::load_explanations(dir / "phase3" / "explanations.json", kLoaded);
      return list.is_array() && !list.empty() ? 0 : 1;
    }
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", op.c_str(), e.what());
  }
  return 1;
}

Measure measure(const std::string& self, const std::string& tavren, const Row& row, const fs::path& dir) {
  std::vector<std::string> argv;
  if (row.op != nullptr) {
    argv = {self, "--child", row.op, dir.string()};
  } else {
    argv = {tavren};
    for (const std::string& arg : row.args) argv.push_back(arg == "DIR" ? dir.string() : arg);
  }
  std::vector<char*> cargs;
  for (std::string& arg : argv) cargs.push_back(arg.data());
  cargs.push_back(nullptr);
  if (row.fresh != nullptr) fs::remove_all(dir / row.fresh);

  std::fflush(nullptr);  // or the child's redirection would print the parent's pending output again
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The driver's one line per phase, and what phases 4 and 5 and run
    // print, are not part of the table (printing them is still timed).
    if (FILE* null = std::freopen("/dev/null", "w", stderr); null == nullptr) _exit(126);
    if (FILE* null = std::freopen("/dev/null", "w", stdout); null == nullptr) _exit(126);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(std::string(row.label) + " failed (run it alone to see why)");
  }
  return Measure{seconds, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The median times of a row's runs and the highest peak among them.
Measure median_of(const std::vector<Measure>& runs) {
  std::vector<double> times, cpu_times;
  Measure result;
  for (const Measure& m : runs) {
    times.push_back(m.seconds);
    cpu_times.push_back(m.cpu_seconds);
    result.peak_kib = std::max(result.peak_kib, m.peak_kib);
  }
  result.seconds = median(times);
  result.cpu_seconds = median(cpu_times);
  return result;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> values;
  for (const std::string& item : split_list(text)) {
    std::size_t used = 0;
    const int value = std::stoi(item, &used);
    if (used != item.size() || value < 0) throw std::invalid_argument(item);
    values.push_back(value);
  }
  return values;
}

struct Shape {
  std::string name;  // as tavren-gen --event-detail spells it
  gen::Detail detail;
};

std::vector<Shape> parse_shapes(const std::string& text) {
  std::vector<Shape> shapes;
  for (const std::string& item : split_list(text)) {
    if (item == "full") {
      shapes.push_back({item, gen::Detail::kFull});
    } else if (item == "brief") {
      shapes.push_back({item, gen::Detail::kBrief});
    } else {
      throw std::invalid_argument("event detail " + item + " (full or brief)");
    }
  }
  return shapes;
}

// Times every row on one work directory, generating it first when it has no events.
void run_rows(const std::string& self, const std::string& tavren, const fs::path& dir, int commits,
              const Shape& shape, int repeat) {
  if (!fs::exists(dir / "events")) {
    gen::Options options;
    options.commits = commits;
    options.detail = shape.detail;
    gen::generate_workdir(dir, options);
  }
  std::size_t files = 0, bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir / "events")) {
    ++files;
    bytes += entry.file_size();
  }
  std::printf("# %d commits, %s events: %zu event files, %.1f MB; %d runs per row\n", commits, shape.name.c_str(),
              files, bytes / 1e6, repeat);
  measure(self, tavren, rows().front(), dir);  // warms the page cache
  // Round after round of every row in order, not every run of one row after
  // another: this machine's speed drifts over a minute by more than the
  // targets' margins, and a row timed in one stretch would be judged against
  // a floor timed in another. Each round is the pipeline in order, so every
  // phase reads what the earlier ones of its round wrote.
  std::vector<std::vector<Measure>> runs(rows().size());
  for (int i = 0; i < repeat; ++i) {
    for (std::size_t r = 0; r < rows().size(); ++r) runs[r].push_back(measure(self, tavren, rows()[r], dir));
  }
  double floor = 0.0;
  for (std::size_t r = 0; r < rows().size(); ++r) {
    const Row& row = rows()[r];
    const Measure m = median_of(runs[r]);
    if (row.op != nullptr && std::strcmp(row.op, "floor") == 0) floor = m.seconds;
    std::printf("%-8d %-6s %-28s %9.3f %8.2f %9.1f %7.3f\n", commits, shape.name.c_str(), row.label, m.seconds,
                floor > 0 ? m.seconds / floor : 0.0, m.peak_kib / 1024.0, m.cpu_seconds);
    std::fflush(stdout);
  }
}

// `n` with its thousands grouped: 193,861.
std::string grouped(std::uintmax_t n) {
  // Built by appending: GCC 12 warns (-Wrestrict) on an insert into the text.
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// Says, before it starts, what removing the temporary work directories under
// `root` removes: at 20,000 commits of full and brief events some 390,000
// files, whose removal takes minutes that would otherwise pass without a
// word after the table. The size is the disk the files take, as du counts it.
void say_removal(const fs::path& root) {
  std::uintmax_t files = 0, bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) ++files;
    bytes += static_cast<std::uintmax_t>(st.st_blocks) * 512;
  }
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  char size[32];
  if (mib >= 1024.0) {
    std::snprintf(size, sizeof size, "%.1f GiB", mib / 1024.0);
  } else {
    std::snprintf(size, sizeof size, "%.0f MiB", mib);
  }
  std::fprintf(stderr, "pipeline_bench: removing the temporary work directories in %s: %s files, %s on disk "
               "(--keep DIR keeps them)\n", core::printable(root.string()).c_str(), grouped(files).c_str(), size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child_main(argv[2], argv[3]);

  std::vector<int> sizes = {2000, 20000};
  std::vector<Shape> shapes = parse_shapes("full,brief");
  int repeat = 5;
  std::string keep;
  std::string tavren = TAVREN_BINARY;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      if (flag == "--help" || flag == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      }
      if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
      const std::string value = argv[++i];
      if (flag == "--commits") {
        sizes = parse_list(value);
      } else if (flag == "--detail") {
        shapes = parse_shapes(value);
      } else if (flag == "--repeat") {
        repeat = std::stoi(value);
        if (repeat < 1) throw std::invalid_argument(value);
      } else if (flag == "--keep") {
        keep = value;
      } else if (flag == "--tavren") {
        tavren = value;
      } else {
        throw std::invalid_argument("unknown option " + flag);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipeline_bench: bad arguments (%s)\n%s", e.what(), kUsage);
    return 2;
  }

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path root =
      keep.empty() ? fs::temp_directory_path() / ("pipeline_bench_" + std::to_string(getpid())) : fs::path(keep);
  int code = 0;
  try {
    std::printf("%-8s %-6s %-28s %9s %8s %9s %7s\n", "commits", "events", "row", "median s", "x floor", "peak MiB",
                "cpu s");
    for (int commits : sizes) {
      for (const Shape& shape : shapes) {
        // Appended, not "c" + text: GCC 12 warns (-Wrestrict) on that form. Full
        // events keep the folder name they always had, so kept folders stay valid.
        std::string name = "c";
        name += std::to_string(commits);
        if (shape.detail != gen::Detail::kFull) name += "-" + shape.name;
        run_rows(self, tavren, root / name, commits, shape, repeat);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipeline_bench: %s\n", e.what());
    code = 1;
  }
  if (keep.empty()) {
    std::fflush(stdout);  // the table first, when both go to one terminal
    if (fs::exists(root)) say_removal(root);
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec) {
      std::fprintf(stderr, "pipeline_bench: cannot remove %s: %s\n", core::printable(root.string()).c_str(),
                   ec.message().c_str());
      code = 1;
    }
  }
  return code;
}
