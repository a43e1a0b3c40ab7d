#include "workdir/record_lists.h"

#include <algorithm>
#include <iterator>

#include "core/errors.h"

namespace workdir {

void check_list_value(const std::filesystem::path& file, const core::json& value, std::string_view records) {
  if (value.is_array()) return;
  throw core::TypeError(file.string() + " must hold a list of " + std::string(records) + ", not " +
                        value.type_name());
}

std::string element_name(const std::filesystem::path& file, std::size_t index) {
  return file.string() + " element " + std::to_string(index + 1);
}

void RecordPlaces::add(const std::filesystem::path& file, std::size_t count, std::size_t from) {
  if (count == 0) return;
  // Files come one after the other: one that goes on is held once, and
  // elements that follow the last run go on with it.
  if (files_.empty() || files_.back() != file) files_.push_back(file);
  const std::size_t at = files_.size() - 1;
  if (!runs_.empty() && runs_.back().file == at && runs_.back().from + (size_ - runs_.back().first) == from) {
    size_ += count;
    return;
  }
  runs_.push_back({size_, from, at});
  size_ += count;
}

std::string RecordPlaces::name(std::size_t index) const {
  // The last run whose first record is at or before `index`.
  auto after = std::upper_bound(runs_.begin(), runs_.end(), index,
                                [](std::size_t i, const Run& r) { return i < r.first; });
  const Run& run = *std::prev(after);
  return element_name(files_[run.file], run.from + (index - run.first));
}

}  // namespace workdir
