// A temporary work directory for the phase-5 tests, removed after each test,
// with writers for the files the earlier phases leave in it.
#pragma once

#include <string>

#include "core/clock.h"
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

}  // namespace veltran::testing_support
