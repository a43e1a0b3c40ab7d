// The files of a work directory that hold a list of records: the signal files
// of phase2/ and phase3/explanations.json. What a reader makes of one whose
// value is not a list is a policy each phase names; how errors name a record
// is the same for all. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace workdir {

// What a phase makes of such a file when it holds an empty map or an empty
// text where its list belongs.
enum class EmptyInPlaceOfList {
  kNoRecords,  // no records: how phases 3 and 4 read them
  kRefused,    // refused like any other value that is no list: how phase 5 reads them
};

// Checks `value`, what reading the file at `file` gave back where its list
// belongs: an empty list for a list (its elements were handed over one by
// one), else the file's value itself. Returns for a list, and for an empty
// map or an empty text under kNoRecords; throws core::TypeError "<file> must
// hold a list of <records>, not <kind>" for anything else.
void check_list_value(const std::filesystem::path& file, const core::json& value, EmptyInPlaceOfList policy,
                      std::string_view records);

// How errors name record `index` (from 0) of the list in `file`:
// "<file> element <index + 1>".
std::string element_name(const std::filesystem::path& file, std::size_t index);

// Where the records of a list lie that joins the lists of several files, one
// file after the other, so that an error about a record of the joined list
// names it by its file and its place there. A plain value.
class RecordPlaces {
 public:
  // The next `count` records of the joined list are the elements of `file`,
  // in their order.
  void add(const std::filesystem::path& file, std::size_t count);

  // The number of records placed so far.
  std::size_t size() const { return size_; }

  // element_name of record `index` (below size()) of the joined list.
  std::string name(std::size_t index) const;

 private:
  struct File {
    std::size_t first;  // the index of its first record in the joined list
    std::filesystem::path path;
  };
  std::vector<File> files_;
  std::size_t size_ = 0;
};

}  // namespace workdir
