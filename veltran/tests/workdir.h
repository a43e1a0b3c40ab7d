// A temporary work directory for the phase-5 tests, removed after each test,
// with writers for the files the earlier phases leave in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/clock.h"
#include "core/files.h"
#include "core/json.h"

namespace veltran::testing_support {

// `prefix` followed by `n`, appended: GCC 12 warns falsely (-Wrestrict) in
// Release on "text" + std::to_string(n).
inline std::string numbered(const char* prefix, long n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

class WorkDirTest : public ::testing::Test {
 protected:
  WorkDirTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veltran-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~WorkDirTest() override {
    core::set_clock({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes `text` to `relative` under the work directory, making folders.
  void write(const std::filesystem::path& relative, const std::string& text) const {
    std::filesystem::create_directories((dir_ / relative).parent_path());
    core::write_file_atomic(dir_ / relative, text);
  }
  void write_json(const std::filesystem::path& relative, const core::json& value) const {
    write(relative, core::to_indented(value));
  }
  // events/<name>.json; the name defaults to the event's event_id.
  void write_event(const core::json& event, const std::string& name = "") const {
    write_json(std::filesystem::path("events") / ((name.empty() ? event["event_id"].get<std::string>() : name) +
                                                  ".json"),
               event);
  }

  std::filesystem::path dir_;
};

}  // namespace veltran::testing_support
