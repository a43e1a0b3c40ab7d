#include "workdir/record_lists.h"

#include <algorithm>
#include <iterator>

#include "core/errors.h"

namespace workdir {

void check_list_value(const std::filesystem::path& file, const core::json& value, EmptyInPlaceOfList policy,
                      std::string_view records) {
  if (value.is_array()) return;
  if (policy == EmptyInPlaceOfList::kNoRecords) {
    if (value.is_object() && value.empty()) return;
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return;
  }
  throw core::TypeError(file.string() + " must hold a list of " + std::string(records) + ", not " +
                        value.type_name());
}

std::string element_name(const std::filesystem::path& file, std::size_t index) {
  return file.string() + " element " + std::to_string(index + 1);
}

void RecordPlaces::add(const std::filesystem::path& file, std::size_t count) {
  if (count == 0) return;
  files_.push_back({size_, file});
  size_ += count;
}

std::string RecordPlaces::name(std::size_t index) const {
  // The last file whose first record is at or before `index`.
  auto after = std::upper_bound(files_.begin(), files_.end(), index,
                                [](std::size_t i, const File& f) { return i < f.first; });
  const File& file = *std::prev(after);
  return element_name(file.path, index - file.first);
}

}  // namespace workdir
