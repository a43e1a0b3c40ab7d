/*
 * Sets up the engine. Every phase folder path is built from the member tvn_dir_ after the
 * directory is moved into it, and the output folder is created at once.
 */
#include "veltran/veltran.h"

#include <utility>

#include "core/folders.h"

namespace veltran {

Veltran::Veltran(std::filesystem::path tvn_dir, double significance_threshold)
    : tvn_dir_(std::move(tvn_dir)),
      phase1_path_(tvn_dir_ / "events"),
      phase2_path_(tvn_dir_ / "phase2"),
      phase3_path_(tvn_dir_ / "phase3"),
      phase4_path_(tvn_dir_ / "phase4"),
      output_path_(tvn_dir_ / "phase5"),
      significance_threshold_(significance_threshold),
      accepted_devs_(tvn_dir_) {
  // phase5 exists as soon as the engine does, before any run writes into it.
  core::make_folders(output_path_);
}

}  // namespace veltran
