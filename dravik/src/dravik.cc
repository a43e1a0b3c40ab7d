#include "dravik/dravik.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/folders.h"
#include "core/hash.h"
#include "core/parallel.h"
#include "core/record.h"
#include "explainer.h"
#include "tavren/friendly.h"
#include "workdir/signal_files.h"

namespace dravik {

namespace fs = std::filesystem;
using core::json;

Wording Wording::Default() {
  return Wording{&tavren::friendly::relative_change, &tavren::friendly::metric_insight, true};
}

Dravik::Dravik(fs::path tvn_dir, Wording wording)
    : tvn_dir_(std::move(tvn_dir)),
      phase2_path_(tvn_dir_ / "phase2"),
      output_path_(tvn_dir_ / "phase3"),
      wording_(std::move(wording)) {
  core::make_folders(output_path_);
}

json Dravik::_load_signals() const {
  json signals = json::array();
  for (const fs::path& path : workdir::existing_signal_files(phase2_path_, SIGNAL_FILES)) {
    std::vector<workdir::RecordPiece<json::array_t>> pieces;
    workdir::read_signal_file(
        path, nullptr, core::worker_count(), pieces,
        workdir::record_visit<json::array_t>(
            path, [](json::array_t& list, std::size_t, json&& signal) { list.push_back(std::move(signal)); }));
    for (json::array_t& piece : workdir::records_or_first_error(pieces)) {
      for (json& signal : piece) signals.push_back(std::move(signal));
    }
  }
  return signals;
}

std::string Dravik::_hash(const json& data) { return core::content_hash(data); }

namespace {

// Where the signals of one block lie: the file and the element (from 0) of
// its first signal, so that an error about a signal names where it lies.
struct BlockPlace {
  const fs::path* file;
  std::size_t first;
};

// Threads for a run: the caller's alone unless the wording may be asked from
// any thread.
unsigned run_workers(const Wording& wording) { return wording.any_thread ? core::worker_count() : 1; }

// Explanations made in chunks by the workers and written in order by the
// caller's thread. Workers stay a bounded number of chunks ahead of the
// writer, and a chunk's text goes to a buffer that the chunk `ahead` places
// earlier used, which has been written by then: the few buffers are filled
// again and again, so the text held at once is a few chunks whatever the size
// of the file, and its memory is touched fresh only once (on some machines
// that first touch costs more than writing the text). A chunk that fails is
// met in its place: the chunks before it are written, and its error ends the
// run.
void write_explanations(std::vector<std::vector<Explanation>>& blocks, const std::vector<BlockPlace>& places,
                        const Wording& wording, unsigned workers, core::FileWriter& out) {
  constexpr std::size_t kChunk = 256;
  constexpr std::size_t kChunkBytes = kChunk * 1024;  // an explanation takes about 800 bytes
  constexpr std::size_t kAhead = 4;  // chunks per worker made before they are written
  struct Chunk {
    std::size_t block = 0, begin = 0, end = 0;
  };
  std::vector<Chunk> chunks;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (std::size_t begin = 0; begin < blocks[b].size(); begin += kChunk) {
      chunks.push_back({b, begin, std::min(blocks[b].size(), begin + kChunk)});
    }
  }
  const std::size_t ahead = kAhead * workers;
  std::vector<std::string> buffers(std::min(ahead, chunks.size()));
  out.append("[\n");
  core::make_in_order(
      chunks.size(), workers, ahead,
      [&](std::size_t k) {
        const Chunk& c = chunks[k];
        std::vector<Explanation>& block = blocks[c.block];
        std::string& text = buffers[k % ahead];
        // Room for a chunk of the usual size at once, rather than grown (and
        // copied) into place.
        text.reserve(kChunkBytes);
        Explainer explainer(wording);
        for (std::size_t i = c.begin; i < c.end; ++i) {
          try {
            explainer.explain(block[i]);
          } catch (...) {
            const BlockPlace& place = places[c.block];
            std::rethrow_exception(core::with_context(std::current_exception(),
                                                      workdir::element_name(*place.file, place.first + i)));
          }
          if (i != c.begin) text += ",\n";
          Explainer::append_element(text, block[i]);
        }
      },
      [&](std::size_t k) {
        if (k > 0) out.append(",\n");
        std::string& text = buffers[k % ahead];
        out.append(text);
        text.clear();
      });
  out.append("\n]");
}

// An empty string with room for the largest of `files`.
std::string room_for_largest(const std::vector<fs::path>& files) {
  std::uintmax_t largest = 0;
  for (const fs::path& path : files) {
    std::error_code ec;  // a file that cannot be looked at fails in its read
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec) largest = std::max(largest, size);
  }
  std::string text;
  try {
    text.reserve(largest);
  } catch (const std::exception&) {
    // No room for that file: its own read reports it, in its turn.
  }
  return text;
}

}  // namespace

Explanations Dravik::run() const {
  const unsigned workers = run_workers(wording_);

  // File by file, so that one file's text is held at a time, each read into
  // the memory of the one before (made room for the largest at once, so that
  // it never moves); each file's signals are read on all workers.
  const std::vector<fs::path> files = workdir::existing_signal_files(phase2_path_, SIGNAL_FILES);
  std::string text = room_for_largest(files);
  std::vector<std::vector<Explanation>> blocks;
  std::vector<BlockPlace> places;
  for (const fs::path& path : files) {
    core::read_file_into(path, text);
    std::size_t first = 0;
    for (auto& block : SignalReader::read(text, path, workers)) {
      places.push_back({&path, first});
      first += block.size();
      blocks.push_back(std::move(block));
    }
  }
  std::string().swap(text);
  if (std::all_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.empty(); })) {
    throw core::NotFoundError(
        "No Phase 2 signals found. Ensure Phase 2 has been run for at least one source family.");
  }

  core::FileWriter out(output_path_ / "explanations.json");
  write_explanations(blocks, places, wording_, workers, out);
  out.commit();
  return Explanations(std::move(blocks));
}

}  // namespace dravik
