/*
 * Collects, in row order, the path formed from phase2_path and each row's name, keeping only the
 * paths that core::regular_file_at accepts, so a missing file is skipped rather than reported.
 */
#include "workdir/signal_files.h"

#include "core/file_read.h"

namespace workdir {

std::vector<std::filesystem::path> existing_signal_files(const std::filesystem::path& phase2_path,
                                                         std::span<const FamilyRow> rows) {
  std::vector<std::filesystem::path> files;
  for (const auto& [family, name] : rows) {
    std::filesystem::path path = phase2_path / name;
    if (core::regular_file_at(path)) files.push_back(std::move(path));
  }
  return files;
}

}  // namespace workdir
