// Runs a program (the built `tavren` above all) in a child process as a user
// would: its standard output and error caught in files, its input empty. A run
// may be given a time limit, after which the child is killed; a cap on the
// size of the files it writes (RLIMIT_FSIZE, as `ulimit -f` sets it, with
// SIGXFSZ at its default: tavren ignores it itself, so that a write past the
// cap fails with EFBIG as on a full disk); and, for a root user, no
// privilege to override file permissions, so that a read-only folder is
// read-only to it too. Used by one thread at a time per Child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavren_test {

struct ChildOptions {
  // Only a guard against a run that hangs: far above what any run takes, so
  // that a machine loaded by many test processes never reaches it.
  std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
  std::optional<std::uint64_t> file_size_limit;  // bytes
  bool obey_permissions = false;                  // drop the capabilities that override them
  // Standard output goes here (/dev/full, say) in place of the scratch file,
  // which then stays empty.
  std::optional<std::filesystem::path> stdout_path;
  // Standard output is a pipe whose reader has gone, as after `| head -c 1`,
  // with SIGPIPE at its default (the program is to ignore it itself).
  bool stdout_reader_gone = false;
};

struct Outcome {
  int code = -1;          // exit code, or 128 + signal
  bool timed_out = false;  // killed at the time limit
  std::string out;
  std::string err;
};

// One started child. Its standard output and error go to `scratch`/stdout and
// `scratch`/stderr (replaced), which `scratch` must not share with another
// running child.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& scratch, const ChildOptions& options = {});
  ~Child();  // kills a child still running

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether the child is still running (it is reaped once it has ended).
  bool running();
  // SIGKILL, then reaps it.
  void kill();
  // Waits until the child ends or its time limit passes (then kills it) and
  // gives what it left.
  Outcome wait();

 private:
  void reap(int status);

  std::filesystem::path scratch_;
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  bool timed_out_ = false;
};

// The built tavren binary with `args`, run to its end.
Outcome run_tavren(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                   const ChildOptions& options = {});

// Whether a child with obey_permissions cannot create a file in a read-only
// folder: false where the capabilities cannot be dropped. `scratch` is a
// folder it may use.
bool read_only_folders_hold(const std::filesystem::path& scratch);

// The start of a command line that runs a program as the user nobody (uid
// and gid 65534, no groups), to whom file modes apply as they do to any user
// but root; empty where that cannot be done here (not root, no setpriv).
// `scratch` is a folder the probe may use.
std::vector<std::string> as_another_user(const std::filesystem::path& scratch);

// The tavren binary under test.
const char* tavren_binary();

}  // namespace tavren_test
