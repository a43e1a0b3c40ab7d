/*
 * Builds a named fixture folder once under the shared test directory and hands it to callers, so
 * tests that need the same costly setup can share it. An exclusive flock on a sibling ".lock" file
 * serialises building. The folder is rebuilt whenever a stamp of the tavren binary and the test
 * executable changes, then the lock is downgraded to shared for the caller's use.
 * copy_of_first_run caches the result of a first run over generated events this way.
 */
#include "shared_workdir.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "child_process.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "workdir_check.h"

namespace tavren_test {

namespace fs = std::filesystem;

namespace {

// What tells one build of a binary from the next.
std::string stamp_of(const fs::path& file) {
  struct stat st {};
  // A missing file still yields a distinct line, so appearing or vanishing changes the stamp.
  if (::stat(file.c_str(), &st) != 0) return file.string() + ": missing\n";
  return file.string() + ": " + std::to_string(st.st_size) + " bytes, modified " + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
}

// An flock on a file of its own, held until destroyed.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    take(LOCK_EX);
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Retries only on EINTR; any other flock error throws.
  void take(int how) {
    while (::flock(fd_, how) != 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock");
    }
  }

 private:
  int fd_;
};

}  // namespace

void with_shared_folder(const std::string& name, const std::function<void(const fs::path&)>& make,
                        const std::function<void(const fs::path&)>& use) {
  const fs::path root = TAVREN_TEST_SHARED_DIR;
  fs::create_directories(root);
  const fs::path folder = root / name;
  const fs::path stamp_file = folder / ".stamp";
  // Rebuilding either the tested binary or this test executable invalidates the cached folder.
  const std::string stamp = stamp_of(tavren_binary()) + stamp_of("/proc/self/exe");

  FileLock lock(root / (name + ".lock"));
  if (!fs::exists(stamp_file) || core::read_file(stamp_file) != stamp) {
    fs::remove_all(folder);
    const fs::path making = root / (name + ".making");
    fs::remove_all(making);
    fs::create_directories(making);
    // Only failures raised by make count, not ones the test already had; ASSERT in make only
    // leaves the lambda.
    const bool failed_before = ::testing::Test::HasFailure();
    make(making);
    if (::testing::Test::HasFailure() && !failed_before) {
      fs::remove_all(making);
      // GTEST_FAIL returns here, so no stamp is written and the next caller retries.
      GTEST_FAIL() << "could not make the shared folder " << name;
    }
    core::write_file_atomic(making / ".stamp", stamp);
    // Building in ".making" and renaming means the folder only appears complete and stamped.
    fs::rename(making, folder);
  }
  // Others may copy it at the same time; nobody replaces it meanwhile.
  lock.take(LOCK_SH);
  use(folder);
}

void copy_of_first_run(const fs::path& dir, int commits, unsigned seed) {
  // Each commits and seed pair gets its own cached folder.
  const std::string name = "first_run_" + std::to_string(commits) + "_" + std::to_string(seed);
  with_shared_folder(
      name,
      [&](const fs::path& folder) {
        fs::create_directories(folder / "scratch");
        generate_events(folder / "work", commits, seed);
        const Outcome first = run_tavren({"run", (folder / "work").string()}, folder / "scratch");
        ASSERT_EQ(first.code, 0) << first.err;
      },
      [&](const fs::path& folder) { fs::copy(folder / "work", dir, fs::copy_options::recursive); });
}

}  // namespace tavren_test
