/*
 * Starts a program in a forked child, as a shell would: input from /dev/null, standard output and
 * error in files under `scratch`, with an optional file-size cap and, for root, without the
 * capabilities that override file modes. Everything the child needs is opened before fork, and the
 * parent closes its copies after fork. `wait` polls until the child ends or its deadline passes,
 * kills it at the deadline, then reads the two files back. `ended_` makes sure the child is reaped
 * only once: after that, `running`, `kill` and the destructor do nothing more.
 */
#include "child_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tavren_test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives the empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Drops, for this process and whatever it executes, the capabilities that let
// root write into read-only folders and files. Called between fork and exec:
// system calls only.
void drop_permission_override() {
  constexpr int kCaps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
  // A root process regains its permitted set from the bounding set at exec.
  for (int cap : kCaps) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  // Version 3 holds 64 capability bits in two 32-bit words. Capability `cap` is in word cap / 32,
  // at bit cap % 32: CAP_FOWNER (3) is bit 8 of data[0].
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // If capget fails, only the bounding-set drop above applies.
  if (::syscall(SYS_capget, &header, data) != 0) return;
  for (int cap : kCaps) {
    const auto bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  ::syscall(SYS_capset, &header, data);
}

int open_output(const fs::path& path) {
  // O_CLOEXEC keeps this descriptor out of other children. dup2 onto 1 or 2 clears the flag on the
  // copy. O_TRUNC empties what an earlier run left.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  return fd;
}

}  // namespace

const char* tavren_binary() { return TAVREN_BINARY; }

Child::Child(const std::vector<std::string>& argv, const fs::path& scratch, const ChildOptions& options)
    : scratch_(scratch), deadline_(std::chrono::steady_clock::now() + options.time_limit) {
  // Everything the child needs is made before fork: after it only system
  // calls are safe.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  const int out = open_output(scratch / "stdout");
  // Without O_CREAT, the given path must already exist.
  const int redirected =
      options.stdout_path ? ::open(options.stdout_path->c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (options.stdout_path && redirected < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + options.stdout_path->string());
  }
  int gone_reader[2] = {-1, -1};
  // The read end is closed at once, so a write to the pipe fails with EPIPE, or SIGPIPE is raised.
  if (options.stdout_reader_gone) {
    if (::pipe2(gone_reader, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    ::close(gone_reader[0]);
  }
  // A given path comes first, then the readerless pipe, then the scratch file. The scratch file is
  // still created and truncated, so it reads back empty.
  const int stdout_fd = redirected >= 0 ? redirected : gone_reader[1] >= 0 ? gone_reader[1] : out;
  const int err = open_output(scratch / "stderr");
  // If this open fails, `in` is -1 and the child's dup2 exits with 126.
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  rlimit fsize{};
  if (options.file_size_limit) fsize.rlim_cur = fsize.rlim_max = *options.file_size_limit;

  pid_ = ::fork();
  if (pid_ == 0) {
    // 126 reports a setup failure and 127 a failed exec, as a shell does. _exit skips the parent's
    // exit handlers and stdio buffers in the copied process.
    if (::dup2(in, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    // Signals at their defaults, as a shell starts a program.
    ::signal(SIGPIPE, SIG_DFL);
    // SIGXFSZ keeps its default, as under `ulimit -f`: the program is to
    // ignore it itself.
    if (options.file_size_limit && ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(126);
    if (options.obey_permissions) drop_permission_override();
    ::execv(arg_ptrs[0], arg_ptrs.data());
    ::_exit(127);
  }
  // Saved before the close calls below can change errno.
  const int fork_error = errno;
  ::close(out);
  ::close(err);
  if (redirected >= 0) ::close(redirected);
  if (gone_reader[1] >= 0) ::close(gone_reader[1]);
  if (in >= 0) ::close(in);
  if (pid_ < 0) throw std::system_error(fork_error, std::generic_category(), "cannot start " + argv.at(0));
}

Child::~Child() {
  // Keeps a test that is left early from leaving a child running.
  if (!ended_) kill();
}

void Child::reap(int status) {
  status_ = status;
  ended_ = true;
}

bool Child::running() {
  if (ended_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child still runs.
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) reap(status);
  return !ended_;
}

void Child::kill() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A wait interrupted by a signal is retried, so the status is real before reap.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reap(status);
}

Outcome Child::wait() {
  while (running()) {
    // The deadline counts from construction, not from the call to wait.
    if (std::chrono::steady_clock::now() >= deadline_) {
      timed_out_ = true;
      kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Outcome o;
  // A child killed by SIGKILL (9) gives 137.
  o.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  o.timed_out = timed_out_;
  o.out = read_text(scratch_ / "stdout");
  o.err = read_text(scratch_ / "stderr");
  return o;
}

Outcome run_tavren(const std::vector<std::string>& args, const fs::path& scratch, const ChildOptions& options) {
  std::vector<std::string> argv = {tavren_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child(argv, scratch, options).wait();
}

bool read_only_folders_hold(const fs::path& scratch) {
  const fs::path folder = scratch / "read_only_probe";
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The folder gets r-x for everyone, so creating a file in it needs a permission override.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  ChildOptions options;
  options.obey_permissions = true;
  // With sh -c, the argument after the script becomes $0, here the folder.
  const Outcome o = Child({"/bin/sh", "-c", ": > \"$0\"/probe", folder.string()}, scratch, options).wait();
  // Write permission comes back first so that remove_all can delete the folder.
  fs::permissions(folder, fs::perms::owner_all);
  fs::remove_all(folder);
  return o.code != 0;
}

std::vector<std::string> as_another_user(const fs::path& scratch) {
  if (::geteuid() != 0) return {};
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> probe = as_nobody;
  probe.insert(probe.end(), {tavren_binary(), "--help"});
  // The probe fails, and the prefix is dropped, if setpriv is missing (exec gives 127) or if
  // nobody cannot run the binary.
  if (Child(probe, scratch).wait().code != 0) return {};
  return as_nobody;
}

}  // namespace tavren_test
