// Phase-2 benchmark: generates work directories with the generator and times
// the runs of all families against the floor, the cost of reading every event
// file once and parsing it with RapidJSON's DOM.
//
// Every measurement runs in a child process of its own, so each reports its own
// peak resident memory (from wait4) and starts from the same warm page cache.
//
//   phase2_bench [--commits 2000,20000] [--repeat 3] [--keep DIR]

#include <rapidjson/document.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

#include "generator.h"
#include "quelmor/quelmor.h"

namespace fs = std::filesystem;

namespace {

struct Measure {
  double seconds = 0.0;
  std::size_t count = 0;  // events, or signals for the runs
  long peak_kib = 0;
};

// The whole file as bytes, with no newline translation.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What runs inside the child: returns the number of events read, or of
// signals returned.
std::size_t run_operation(const std::string& op, const fs::path& dir) {
  // The floor reads and fully parses every event file in sorted order, so each run touches files
  // in the same sequence.
  if (op == "floor") {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir / "events")) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::size_t parsed = 0;
    for (const fs::path& file : files) {
      std::string text = read_all(file);
      rapidjson::Document doc;
      doc.Parse(text.data(), text.size());
      // An exception here ends the child abnormally, and `measure` then reports that the operation
      // failed.
      if (doc.HasParseError() || !doc.IsObject()) throw std::runtime_error("bad event file " + file.string());
      ++parsed;
    }
    return parsed;
  }
  // Constructed before the operation is chosen, so its construction counts toward the timed run
  // for both operations.
  quelmor::Quelmor q(dir);
  std::vector<std::pair<std::string, std::vector<quelmor::Signal>>> results;
  if (op == "run_all") {
    results = q.run_all();
  } else if (op == "run_all_parallel") {
    results = q.run_all_parallel(4);
  } else {
    throw std::invalid_argument("unknown operation " + op);
  }
  std::size_t signals = 0;
  for (const auto& family : results) signals += family.second.size();
  return signals;
}

// Child mode: run one operation and write "seconds count" to stdout.
int child_main(const std::string& op, const fs::path& dir) {
  // Only the operation is timed; process start and exec are outside this interval.
  auto start = std::chrono::steady_clock::now();
  std::size_t count = run_operation(op, dir);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The two numbers that `measure` reads back from the pipe.
  std::printf("%.6f %zu\n", seconds, count);
  return 0;
}

// Re-executes this program with `--child` so each run has a fresh process, reading its result over
// a pipe and its peak memory from `wait4`.
Measure measure(const std::string& self, const std::string& op, const fs::path& dir) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child's stdout becomes the pipe's write end, so the printed "seconds count" reaches the
    // parent.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(self.c_str(), self.c_str(), "--child", op.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails; `_exit` ends the child without running the parent's exit
    // handlers.
    _exit(127);
  }
  // The parent closes its copy of the write end, or the read loop below would never see end of
  // file.
  close(fds[1]);
  std::string out;
  char buf[256];
  // Reads until end of file, which comes once the child exits and its write end closes.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(op + " failed in the child");
  Measure m;
  std::istringstream(out) >> m.seconds >> m.count;
  // On Linux `ru_maxrss` is in KiB, which the table divides by 1024 for MiB.
  m.peak_kib = usage.ru_maxrss;
  return m;
}

// Keeps the fastest time and the highest peak over the runs; for runs of 1.2, 1.0 and 1.1 seconds
// it reports 1.0. The count comes from the last run.
Measure best_of(const std::string& self, const std::string& op, const fs::path& dir, int repeat) {
  Measure best;
  for (int i = 0; i < repeat; ++i) {
    Measure m = measure(self, op, dir);
    if (i == 0 || m.seconds < best.seconds) best.seconds = m.seconds;
    best.count = m.count;
    best.peak_kib = std::max(best.peak_kib, m.peak_kib);
  }
  return best;
}

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> values;
  std::stringstream in(text);
  // `std::stoi` throws on an item that is not a number, which ends the program.
  for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoi(item));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode is recognised only with exactly three arguments after the program name.
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child_main(argv[2], argv[3]);

  std::vector<int> sizes = {2000, 20000};
  int repeat = 3;
  std::string keep;
  // Flags are read as pairs; any flag other than the three known ones prints the usage and exits
  // with 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--commits") sizes = parse_list(argv[i + 1]);
    else if (flag == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--keep") keep = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--commits 2000,20000] [--repeat 3] [--keep DIR]\n", argv[0]);
      return 2;
    }
  }
  // The running binary's own path, so `measure` can exec it again in child mode.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::path root = keep.empty() ? fs::temp_directory_path() / ("phase2_bench_" + std::to_string(getpid())) : fs::path(keep);

  std::printf("%-8s %-18s %9s %10s %12s %9s %10s\n", "commits", "operation", "seconds", "x floor", "events/s",
              "peak MiB", "signals");
  for (int commits : sizes) {
    fs::path dir = root / ("c" + std::to_string(commits));
    // An existing events folder is reused, which lets a `--keep` directory skip generation on
    // later runs.
    if (!fs::exists(dir / "events")) {
      gen::Options options;
      options.commits = commits;
      gen::generate_workdir(dir, options);
    }
    // Counts every entry in the events folder, not only the `.json` files the floor parses.
    std::size_t files = 0, bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir / "events")) {
      ++files;
      bytes += entry.file_size();
    }
    std::printf("# %d commits: %zu event files, %.1f MB\n", commits, files, bytes / 1e6);
    // This run's result is discarded; it only brings the event files into the page cache so every
    // timed run starts warm.
    measure(self, "floor", dir);  // warms the page cache
    Measure floor = best_of(self, "floor", dir, repeat);
    std::printf("%-8d %-18s %9.3f %10.2f %12.0f %9.1f %10s\n", commits, "floor (RapidJSON)", floor.seconds, 1.0,
                floor.count / floor.seconds, floor.peak_kib / 1024.0, "-");
    for (const char* op : {"run_all", "run_all_parallel"}) {
      // Sizes of 10,000 commits or more run each operation once, whatever `--repeat` says.
      Measure m = best_of(self, op, dir, commits >= 10000 ? 1 : repeat);
      std::printf("%-8d %-18s %9.3f %10.2f %12.0f %9.1f %10zu\n", commits, op, m.seconds, m.seconds / floor.seconds,
                  files / m.seconds, m.peak_kib / 1024.0, m.count);
    }
    std::fflush(stdout);
  }
  // A temporary root is removed at the end; a `--keep` directory is left in place.
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
