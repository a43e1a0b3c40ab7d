// A fresh, empty folder for one test, and a gtest fixture that holds one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tavren_test {

// Made on construction under the test temporary folder, named after the
// running test with a unique ending (so a folder a crashed run leaves behind
// says whose it was), and removed with all it holds on destruction, even
// where a test took its permissions away. One thread makes and removes it;
// any may use the path.
class TempDir {
 public:
  // Named after the running test, or "tavren" outside one.
  TempDir();
  // Named `label`: for a folder made outside a test's own scope.
  explicit TempDir(std::string_view label);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// A fixture whose tests each get their own TempDir. dir_ is the work
// directory the writers fill: the folder itself, unless a test points it
// elsewhere inside.
class TempDirTest : public ::testing::Test {
 protected:
  // Writes `text` whole to `relative` under dir_, making the folders on the
  // way; returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const;
  // `value` as the indented JSON the phases write.
  std::filesystem::path write_json(const std::filesystem::path& relative, const core::json& value) const;
  // events/<name>.json; the name defaults to the event's event_id.
  std::filesystem::path write_event(const core::json& event, const std::string& name = "") const;

  TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
};

}  // namespace tavren_test
