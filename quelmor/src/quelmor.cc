#include "quelmor/quelmor.h"

#include <utility>

namespace quelmor {

Quelmor::Quelmor(std::filesystem::path tvn_dir, int window_size, int min_baseline)
    : tvn_dir_(std::move(tvn_dir)),
      events_path_(tvn_dir_ / "events"),
      output_path_(tvn_dir_ / "phase2"),
      window_size_(window_size),
      min_baseline_(min_baseline) {
  std::filesystem::create_directories(output_path_);
}

}  // namespace quelmor
