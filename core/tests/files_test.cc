#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/files.h"

namespace fs = std::filesystem;

namespace core {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("core_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(FilesTest, WriteReplacesWholeAndReadsBack) {
  fs::path p = dir_ / "out.json";
  write_file_atomic(p, "first");
  write_file_atomic(p, "[]");
  EXPECT_EQ(read_file(p), "[]");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temp left
}

TEST_F(FilesTest, FailedWriteKeepsOldFile) {
  fs::path p = dir_ / "out.json";
  write_file_atomic(p, "old content");
  if (::geteuid() == 0) {
    // root ignores folder permissions: make the rename fail instead, by a folder at a new target.
    fs::create_directories(dir_ / "taken" / "x");
    EXPECT_THROW(write_file_atomic(dir_ / "taken", "new"), std::system_error);
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(write_file_atomic(p, "new content"), std::system_error);
    fs::permissions(dir_, fs::perms::owner_all);
  }
  EXPECT_EQ(read_file(p), "old content");
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(FilesTest, PlantedLinkIsReplacedNotFollowed) {
  fs::path victim = dir_ / "victim";
  write_file_atomic(victim, "keep");
  fs::create_symlink(victim, dir_ / "out.json");
  write_file_atomic(dir_ / "out.json", "new");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "out.json"));
  EXPECT_EQ(read_file(dir_ / "out.json"), "new");
}

TEST_F(FilesTest, ReadRefusesFoldersFifosAndMissingFiles) {
  fs::create_directories(dir_ / "x.json");
  ::mkfifo((dir_ / "p.json").c_str(), 0600);
  EXPECT_THROW(read_file(dir_ / "x.json"), std::system_error);
  EXPECT_THROW(read_file(dir_ / "p.json"), std::system_error);  // must not hang
  EXPECT_THROW(read_file(dir_ / "missing.json"), std::system_error);
}

}  // namespace
}  // namespace core
