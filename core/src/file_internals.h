// Internal to core's file units (file_read.cc, folders.cc, file_writer.cc,
// file_group.cc): the hidden-name pattern they share, the umask, the error
// they throw. Not part of core's public face.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace core::file_internals {

[[noreturn]] inline void sys_fail(const std::string& what, const std::filesystem::path& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// The folder that holds `path`, "." for a bare name.
inline std::string folder_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The umask, read without changing it (umask(2) cannot be read without setting
// it, which would race with threads creating files).
inline mode_t process_umask() {
  static const mode_t mask = [] {
    FILE* f = std::fopen("/proc/self/status", "r");
    mode_t m = 022;
    if (!f) return m;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned v;
      if (std::sscanf(line, "Umask: %o", &v) == 1) {
        m = static_cast<mode_t>(v);
        break;
      }
    }
    std::fclose(f);
    return m;
  }();
  return mask;
}

// The hidden temporary name of a file written beside `target`:
// ".<target>.tmp.<pid>.<6 random characters>". remove_stale_temporaries
// removes a name of this pattern once its process is gone.
constexpr std::string_view kTmpMark = ".tmp.";
constexpr std::size_t kRandomChars = 6;

// Six characters for a temporary name; callers retry on a clash.
inline std::string random_chars() {
  static std::atomic<std::uint64_t> counter{0};
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 29;
  std::string out(kRandomChars, 'A');
  for (char& c : out) {
    c = kChars[x % 62];
    x /= 62;
  }
  return out;
}

// "<dir>/.<name>.tmp.<pid>." without the random part.
inline std::string tmp_prefix(const std::string& dir, const std::filesystem::path& target) {
  return dir + "/." + target.filename().string() + std::string(kTmpMark) + std::to_string(::getpid()) + ".";
}

// What a file mode names: "a file", "a folder", "a FIFO", "a socket", "a
// character device", "a block device" or "something else".
inline const char* kind_of(unsigned st_mode) {
  if (S_ISREG(st_mode)) return "a file";
  if (S_ISDIR(st_mode)) return "a folder";
  if (S_ISFIFO(st_mode)) return "a FIFO";
  if (S_ISSOCK(st_mode)) return "a socket";
  if (S_ISCHR(st_mode)) return "a character device";
  if (S_ISBLK(st_mode)) return "a block device";
  return "something else";
}

// remove_stale_temporaries(dir), once per folder and process (folders.cc):
// only processes that ended before this one can have left such files, and a
// folder that receives many files (a generator's events/) must not be listed
// for each. A listing that fails throws, and the next call lists again.
void remove_stale_once(const std::string& dir);

}  // namespace core::file_internals
