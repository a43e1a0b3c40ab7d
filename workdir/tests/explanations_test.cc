/*
 * Checks load_explanations, which reads a JSON file through a core::JsonFilter so that each map in
 * the list keeps only the named keys, with a nested filter applied to the maps under its key.
 * Values of an unexpected shape come back whole rather than refused. Read and parse failures
 * surface as exceptions.
 */
#include "workdir/explanations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "core/file_writer.h"
#include "tavren_test/temp_dir.h"

namespace workdir {
namespace {

namespace fs = std::filesystem;
using core::json;

class LoadExplanationsTest : public tavren_test::TempDirTest {
 protected:
  fs::path write(const std::string& text) {
    fs::path p = dir_ / "explanations.json";
    core::write_file_atomic(p, text);
    return p;
  }
};

// kElement keeps three keys of each element. Under "details" only kDetails' "metric" survives, so
// {"metric": "m", "observed": 3} becomes {"metric": "m"}, while a details list such as [1, 2]
// passes through untouched.
const core::JsonFilter kDetails{{{"metric", nullptr}}};
const core::JsonFilter kElement{{{"signal_ref", nullptr}, {"summary", nullptr}, {"details", &kDetails}}};

TEST_F(LoadExplanationsTest, BuildsOnlyTheNamedKeys) {
  fs::path p = write(R"([
  {"engine_id": "git", "signal_ref": "e1", "summary": "S1", "details": {"metric": "m", "observed": 3},
   "confidence": {"sample_count": 5}, "explanation_id": "abc"},
  {"signal_ref": null, "summary": "S2", "details": [1, 2]}
])");
  EXPECT_EQ(core::to_store(load_explanations(p, kElement)),
            R"([{"signal_ref": "e1", "summary": "S1", "details": {"metric": "m"}}, )"
            R"({"signal_ref": null, "summary": "S2", "details": [1, 2]}])");
}

TEST_F(LoadExplanationsTest, MalformedShapesComeBackWhole) {
  EXPECT_EQ(core::to_store(load_explanations(write(R"({"a": 1})"), kElement)), R"({"a": 1})");
  EXPECT_EQ(core::to_store(load_explanations(write(R"(  [3, "x", {"summary": "s", "b": 2}])"), kElement)),
            R"([3, "x", {"summary": "s"}])");
  EXPECT_EQ(core::to_store(load_explanations(write(R"("")"), kElement)), R"("")");
}

TEST_F(LoadExplanationsTest, ErrorsNameTheFile) {
  // The list breaks off after "junk": [1, so parsing fails, and the ParseError text must contain
  // the file's path.
  fs::path p = write(R"([{"summary": "s", "junk": [1, }])");
  try {
    load_explanations(p, kElement);
    FAIL() << "no error";
  } catch (const core::ParseError& e) {
    EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
  }
  EXPECT_THROW(load_explanations(dir_ / "missing.json", kElement), std::system_error);
}

}  // namespace
}  // namespace workdir
