// A temporary work directory for the phase-5 tests, removed after each test,
// with writers for the files the earlier phases leave in it.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/json.h"
#include "core/log.h"
#include "tavren_test/temp_dir.h"

namespace veltran::testing_support {

// `prefix` followed by `n`, appended: GCC 12 warns falsely (-Wrestrict) in
// Release on "text" + std::to_string(n).
inline std::string numbered(const char* prefix, long n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

// The shared temporary folder and its writers, with the clock set back after
// each test.
class WorkDirTest : public tavren_test::TempDirTest {
 protected:
  ~WorkDirTest() override { core::set_clock({}); }
};

// accepted_deviations.json as its user wrote it, in a layout of their own
// that phase 5's would not keep: an entry that expired before the tests'
// clock (2024-03-10), one that accepts git/dispersion and one that names no
// metric of its family.
inline constexpr const char* kHandWrittenAccepted = R"([
  {"family": "ci", "metric": "run_duration",   "expires_at": "2024-03-01"},
  {"family": "git", "metric": "dispersion",    "note": "refactor"},
  {"family": "ci",  "metric": "run_duraton"}
])";

// Writes that file for the work directory `dir` and gives the path it is
// written to: accepted_deviations.json itself or, when `linked`, a file
// elsewhere (mode 0640) that accepted_deviations.json links to.
inline std::filesystem::path write_hand_written_accepted(const std::filesystem::path& dir, bool linked) {
  namespace fs = std::filesystem;
  const fs::path name = dir / "accepted_deviations.json";
  fs::remove(name);
  if (!linked) {
    core::write_file_atomic(name, kHandWrittenAccepted);
    return name;
  }
  const fs::path shared = dir / "team" / "accepted.json";
  fs::create_directories(shared.parent_path());
  core::write_file_atomic(shared, kHandWrittenAccepted);
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("team/accepted.json", name);
  return shared;
}

// That file without its expired entry, as phase 5 writes it.
inline std::string accepted_rewritten() {
  core::json entries = core::json::parse(kHandWrittenAccepted);
  entries.erase(entries.begin());
  return core::to_indented(entries);
}

// What phase 5 tells of that file at `path`: with `removed` the expired
// entry's removal, then in any case the entry that accepts nothing.
inline std::vector<std::string> accepted_lines(const std::filesystem::path& path, bool removed) {
  std::vector<std::string> lines;
  if (removed) {
    lines.push_back("tavren: removed expired entry 1 (ci/run_duration, expires_at 2024-03-01) from " + path.string());
  }
  lines.push_back("tavren: entry 3 (ci/run_duraton) of " + path.string() +
                  " accepts nothing: ci has no metric \"run_duraton\" (its metrics: run_duration, run_failed)");
  return lines;
}

// The warnings of the accepted deviations' logger while the object lives,
// each with what the file at `watched` held as it was told (nothing when
// there was none): a line about a removed entry must come once the file is
// without it.
class AcceptedLog {
 public:
  struct Line {
    std::string text;
    std::optional<std::string> file;
  };

  explicit AcceptedLog(std::filesystem::path watched) : sink_(std::make_shared<Sink>(std::move(watched))) {
    core::named_logger("tavren.accepted").sinks().push_back(sink_);
  }
  ~AcceptedLog() {
    auto& sinks = core::named_logger("tavren.accepted").sinks();
    std::erase(sinks, sink_);
  }
  AcceptedLog(const AcceptedLog&) = delete;
  AcceptedLog& operator=(const AcceptedLog&) = delete;

  // The lines told so far, which are then forgotten.
  std::vector<Line> take() {
    std::lock_guard lock(sink_->mu);
    return std::exchange(sink_->lines, {});
  }
  std::vector<std::string> take_texts() {
    std::vector<std::string> texts;
    for (Line& line : take()) texts.push_back(std::move(line.text));
    return texts;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::filesystem::path watched) : watched(std::move(watched)) {}
    void sink_it_(const spdlog::details::log_msg& msg) override {
      Line line{std::string(msg.payload.data(), msg.payload.size()), std::nullopt};
      try {
        line.file = core::read_file(watched);
      } catch (const std::system_error&) {
      }
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    void flush_() override {}

    const std::filesystem::path watched;
    std::mutex mu;  // the base's own is held while a line is told, not while it is taken
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
};

// The hidden files in `folder`: what a writer that did not finish left.
inline std::vector<std::string> hidden_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

}  // namespace veltran::testing_support
