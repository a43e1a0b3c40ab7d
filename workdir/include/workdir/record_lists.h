// The files of a work directory that hold a list of records: the signal files
// of phase2/ and phase3/explanations.json. A file whose value is not a list,
// how errors name a record, and the check that each element is one are the
// same for all phases. Stateless;
// any thread may call these.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/record.h"

namespace workdir {

// Checks `value`, what reading the file at `file` gave back where its list
// belongs: an empty list for a list (its elements were handed over one by
// one), else the file's value itself. Returns for a list; throws
// core::TypeError "<file> must hold a list of <records>, not <kind>" for
// anything else, an empty map or text included, in every phase alike: phase 4
// would otherwise count a run on a file that phase 5 refuses.
void check_list_value(const std::filesystem::path& file, const core::json& value, std::string_view records);

// How errors name record `index` (from 0) of the list in `file`:
// "<file> element <index + 1>".
std::string element_name(const std::filesystem::path& file, std::size_t index);

// One piece of the records of a list file as a reader hands them over (core::
// read_list_in_pieces), with the first error met in it: an element that is
// no map, or what the caller's visit threw for a record. Pieces hold
// consecutive elements, so the first piece with an error holds the first
// error of the file.
template <typename Piece>
struct RecordPiece {
  Piece records{};
  std::exception_ptr error;
};

// The one check that each element of a list file is a record, as the visit a
// list reader takes: each element of `file` that is a map goes to
// visit(records, index, json&&), which may throw; an element that is no map
// is the core::TypeError "<file> element <index + 1> must be a map, not
// <type>". Either error is the piece's, and the piece's later elements are
// passed over. `file` must outlive the visit; `visit` is called from several
// threads at once, each on pieces of its own.
template <typename Piece, typename Visit>
auto record_visit(const std::filesystem::path& file, Visit visit) {
  return [&file, visit = std::move(visit)](RecordPiece<Piece>& piece, std::size_t index, core::json&& element) {
    if (piece.error) return;
    try {
      if (!element.is_object()) throw core::wrong_kind(element_name(file, index), "a map", element);
      visit(piece.records, index, std::move(element));
    } catch (...) {
      piece.error = std::current_exception();
    }
  };
}

// record_visit for a list whose records one rule checks: each record is
// first given to check(record), whose error, named by the element
// (element_name), is the piece's, as any other.
template <typename Piece, typename Check, typename Visit>
auto checked_record_visit(const std::filesystem::path& file, Check check, Visit visit) {
  return record_visit<Piece>(file, [&file, check, visit = std::move(visit)](Piece& records, std::size_t index,
                                                                            core::json&& record) {
    try {
      check(record);
    } catch (...) {
      std::rethrow_exception(core::with_context(std::current_exception(), element_name(file, index)));
    }
    visit(records, index, std::move(record));
  });
}

// The records of `pieces`, piece by piece; throws the first error of the
// file instead when a piece met one.
template <typename Piece>
std::vector<Piece> records_or_first_error(std::vector<RecordPiece<Piece>>& pieces) {
  for (const RecordPiece<Piece>& piece : pieces) {
    if (piece.error) std::rethrow_exception(piece.error);
  }
  std::vector<Piece> records;
  records.reserve(pieces.size());
  for (RecordPiece<Piece>& piece : pieces) records.push_back(std::move(piece.records));
  return records;
}

// Where the records of a list lie that joins the lists of several files, one
// file after the other, so that an error about a record of the joined list
// names it by its file and its place there. The joined list may take some
// elements of a file only (the significant signals of phase 5). A plain
// value.
class RecordPlaces {
 public:
  // The next `count` records of the joined list are the elements of `file`
  // from element `from` (counted from 0) on, in their order.
  void add(const std::filesystem::path& file, std::size_t count, std::size_t from = 0);

  // The number of records placed so far.
  std::size_t size() const { return size_; }

  // element_name of record `index` (below size()) of the joined list.
  std::string name(std::size_t index) const;

 private:
  // Records that are consecutive elements of one file.
  struct Run {
    std::size_t first;  // the index of its first record in the joined list
    std::size_t from;   // the element of the file that record is
    std::size_t file;   // in files_
  };
  std::vector<std::filesystem::path> files_;
  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

}  // namespace workdir
