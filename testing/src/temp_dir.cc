/*
 * Makes a fresh folder for each test under gtest's temporary folder with mkdtemp, and removes it
 * on destruction. When the first removal fails, it gives the owner back full rights on every
 * folder and removes again. The fixture's helpers write whole files under dir_, making parent
 * folders first; JSON is written indented, and events go under events/.
 */
#include "tavren_test/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "core/file_writer.h"

namespace tavren_test {

namespace fs = std::filesystem;

namespace {

// The running test's full name, as a single folder name ("Suite.Name";
// parameterised tests hold '/').
std::string current_test_name() {
  // current_test_info is null outside a running test, which gives the "tavren" label.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "tavren";
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // For example, "Suite/0.Name" becomes "Suite_0.Name", so the name stays one path component.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

fs::path make_unique_folder(std::string_view label) {
  std::string pattern = (fs::path(::testing::TempDir()) / label).string();
  // mkdtemp fills the six X's in place in pattern's buffer, so pattern then holds the path it
  // made.
  pattern += "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
  }
  return pattern;
}

}  // namespace

TempDir::TempDir() : TempDir(current_test_name()) {}

TempDir::TempDir(std::string_view label) : path_(make_unique_folder(label)) {}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error_code, remove_all returns uintmax_t(-1) only on failure; any count means the
  // folder is gone.
  if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1)) return;
  // A test took permissions away: give the owner back every folder, then
  // remove again. Whatever still resists is left; a destructor cannot fail.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped so that no permissions change on a target outside the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

fs::path TempDirTest::write(const fs::path& relative, std::string_view text) const {
  const fs::path path = dir_ / relative;
  fs::create_directories(path.parent_path());
  core::write_file_atomic(path, text);
  return path;
}

fs::path TempDirTest::write_json(const fs::path& relative, const core::json& value) const {
  return write(relative, core::to_indented(value));
}

fs::path TempDirTest::write_event(const core::json& event, const std::string& name) const {
  return write_json(fs::path("events") / ((name.empty() ? event["event_id"].get<std::string>() : name) + ".json"),
                    event);
}

}  // namespace tavren_test
