// Reading the signal files of phase2/ as JSON records, each giving its own
// SIGNAL_FILES (a view of the family table) and the keys it builds: phase 5
// reads its signals so. The reader of signal values (workdir/
// signal_values.h), which phases 3 and 4 read with, takes the same files by
// the same rules. Stateless; any thread may call these.
#pragma once

#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_list.h"
#include "core/parallel.h"
#include "workdir/families.h"
#include "workdir/record_lists.h"
#include "workdir/signal_fields.h"
#include "workdir/signal_values.h"

namespace workdir {

// The files of `rows` (a phase's SIGNAL_FILES) that exist in `phase2_path`, in
// row order; a missing phase2/ gives none. A path that may not even be looked
// at (no permission) is an error, not a family without signals
// (std::system_error), and so is one that leads to something other than a
// regular file (core::NotRegularFileError): core::regular_file_at.
std::vector<std::filesystem::path> existing_signal_files(const std::filesystem::path& phase2_path,
                                                         std::span<const FamilyRow> rows);

// The visit that phases 4 and 5 read a signal file with: record_visit, each
// element that is a map also checked by check_signal before it goes to
// visit(records, index, json&&); either error is the piece's. `file` must
// outlive the visit, which is called from several threads at once, each on
// pieces of its own.
template <typename Piece, typename Visit>
auto signal_visit(const std::filesystem::path& file, Visit visit) {
  return checked_record_visit<Piece>(file, check_signal, std::move(visit));
}

// signal_visit for a reader that also takes a signal from its text: each
// element's text is first decoded by its shape (SignalValueReader::decode),
// and a signal shaped as phase 2 writes it, which passes every signal rule by
// that shape, goes to by_shape(records, index, const SignalValues&) without
// being parsed; any other element is parsed and goes through signal_visit to
// visit(records, index, json&&). Either's error is the piece's.
template <typename Piece, typename ByShape, typename Visit>
auto shaped_signal_visit(const std::filesystem::path& file, ByShape by_shape, Visit visit) {
  auto by_text = [by_shape = std::move(by_shape)](RecordPiece<Piece>& piece, std::size_t index,
                                                  core::ElementText element) {
    thread_local SignalValueReader reader;
    thread_local SignalValues values;
    if (piece.error) return true;
    if (!reader.decode(element.text, values)) return false;
    try {
      by_shape(piece.records, index, values);
    } catch (...) {
      piece.error = std::current_exception();
    }
    return true;
  };
  return core::EitherVisit{std::move(by_text), signal_visit<Piece>(file, std::move(visit))};
}

// Reads the signal file at `file` block by block on up to `workers` threads,
// never holding its whole text: each element, built under `element` (every
// key when null) when it is a map and whole otherwise, goes to
// visit(piece, index, json&&) as core::read_list_in_pieces hands it over; the
// caller checks the elements. Throws std::system_error when the file cannot
// be read, core::ParseError when it is no JSON, core::TypeError when it holds
// no list (check_list_value).
template <typename Piece, typename Visit>
void read_signal_file(const std::filesystem::path& file, const core::JsonFilter* element,
                      unsigned workers, std::vector<Piece>& pieces, Visit visit) {
  const core::json value = core::read_list_in_pieces(file, element, workers, pieces, std::move(visit));
  check_list_value(file, value, "signals");
}

// Every signal of `files` (in their order): each file parsed in pieces on
// the workers, up to kSignalFilesAtOnce files at a time, each element
// (shaped_signal_visit) given to by_shape(piece, file, index, values) or,
// built under `element` and checked by check_signal, to
// visit(piece, file, index, element) in file order per piece (from several
// threads at once: visit touches its piece only; `index` is the element's
// place in `file`, from 0), and the pieces of each file to take(file,
// pieces) on the caller's thread, file after file. Throws, at its file's
// turn, what reading and parsing throw, and core::TypeError for a file that
// holds no list or, once the file has parsed, for its first element that is
// not a map or that check_signal refuses. `files` must outlive the call.
inline constexpr unsigned kSignalFilesAtOnce = 2;

template <typename Piece, typename ByShape, typename Visit, typename Take>
void read_signal_files(const std::vector<std::filesystem::path>& files, const core::JsonFilter* element,
                       ByShape by_shape, Visit visit, Take take) {
  // Each file is read and cut into pieces on one thread before its pieces are
  // parsed on the workers; with two at once the workers parse one file while
  // the next is read. Each file held at once costs its pieces and its block
  // buffer, so no more.
  const unsigned workers = core::worker_count();
  std::vector<std::vector<RecordPiece<Piece>>> read(files.size());
  core::make_in_order(
      files.size(), kSignalFilesAtOnce, kSignalFilesAtOnce,
      [&](std::size_t f) {
        const std::filesystem::path& file = files[f];
        auto shaped = [&](Piece& piece, std::size_t index, const SignalValues& values) {
          by_shape(piece, file, index, values);
        };
        auto record = [&](Piece& piece, std::size_t index, core::json&& signal) {
          visit(piece, file, index, std::move(signal));
        };
        read_signal_file(file, element, workers, read[f], shaped_signal_visit<Piece>(file, shaped, record));
      },
      [&](std::size_t f) {
        std::vector<Piece> pieces = records_or_first_error(read[f]);
        read[f] = {};
        take(files[f], pieces);
      });
}

}  // namespace workdir
