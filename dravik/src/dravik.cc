#include "dravik/dravik.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/record.h"
#include "explainer.h"
#include "core/parallel.h"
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
  fs::create_directories(output_path_);
}

json Dravik::_load_signals() const {
  // Each file's elements in pieces, with the first that is no map of each.
  struct Piece {
    json signals = json::array();
    std::size_t bad_index = 0;
    const char* bad_kind = nullptr;
  };
  json signals = json::array();
  for (const fs::path& path : workdir::existing_signal_files(phase2_path_, SIGNAL_FILES)) {
    std::vector<Piece> pieces;
    workdir::read_signal_file(path, workdir::EmptyInPlaceOfList::kNoRecords, nullptr, core::worker_count(), pieces,
                              [](Piece& p, std::size_t index, json&& signal) {
                                if (p.bad_kind != nullptr) return;
                                if (!signal.is_object()) {
                                  p.bad_index = index;
                                  p.bad_kind = signal.type_name();
                                  return;
                                }
                                p.signals.push_back(std::move(signal));
                              });
    for (Piece& p : pieces) {
      if (p.bad_kind != nullptr) {
        throw core::wrong_kind(workdir::element_name(path, p.bad_index), "a map", p.bad_kind);
      }
      for (json& signal : p.signals) signals.push_back(std::move(signal));
    }
  }
  return signals;
}

std::string Dravik::_hash(const json& data) { return core::content_hash(data); }

namespace {

// Threads for a run: the cores, but no more than the work spreads over.
unsigned worker_count(const Wording& wording) {
  if (!wording.any_thread) return 1;
  return core::worker_count();
}

// Explanations made in chunks by the workers and written in order by the
// caller's thread, each chunk's text dropped once written. Workers stay a
// bounded number of chunks ahead of the writer, so the text held at once is
// a few chunks, whatever the size of the file.
class ChunkedRun {
 public:
  ChunkedRun(std::vector<std::vector<Explanation>>& blocks, const Wording& wording, unsigned workers)
      : blocks_(blocks), wording_(wording), workers_(workers) {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      for (std::size_t begin = 0; begin < blocks[b].size(); begin += kChunk) {
        Chunk& c = chunks_.emplace_back();
        c.block = b;
        c.begin = begin;
        c.end = std::min(blocks[b].size(), begin + kChunk);
      }
    }
  }

  void write(core::FileWriter& out) {
    out.append("[\n");
    std::vector<std::thread> pool;
    try {
      // The caller's thread writes; with more than one worker, all of them
      // explain on threads of their own.
      for (unsigned t = 0; workers_ > 1 && t < workers_ && t < chunks_.size(); ++t) {
        pool.emplace_back([this] { work(); });
      }
      if (pool.empty()) {
        // One thread: make each chunk and write it at once.
        for (std::size_t k = 0; k < chunks_.size(); ++k) {
          make(k);
          take(k, out);
        }
      } else {
        for (std::size_t k = 0; k < chunks_.size(); ++k) {
          {
            std::unique_lock lock(mu_);
            ready_cv_.wait(lock, [&] { return chunks_[k].ready; });
          }
          take(k, out);
        }
      }
    } catch (...) {
      stop(pool);
      throw;
    }
    stop(pool);
    out.append("\n]");
  }

 private:
  static constexpr std::size_t kChunk = 1024;

  struct Chunk {
    std::size_t block = 0, begin = 0, end = 0;
    std::string text;
    std::exception_ptr error;
    bool ready = false;
  };

  void work() {
    Explainer explainer(wording_);
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mu_);
        // Far enough ahead of the writer: wait until it catches up.
        room_cv_.wait(lock, [&] { return stopped_ || next_ >= chunks_.size() || next_ < written_ + kAhead * workers_; });
        if (stopped_ || next_ >= chunks_.size()) return;
        k = next_++;
      }
      make(k, explainer);
    }
  }

  void make(std::size_t k) {
    Explainer explainer(wording_);
    make(k, explainer);
  }

  void make(std::size_t k, Explainer& explainer) {
    Chunk& c = chunks_[k];
    std::vector<Explanation>& block = blocks_[c.block];
    try {
      for (std::size_t i = c.begin; i < c.end; ++i) {
        explainer.explain(block[i]);
        if (i != c.begin) c.text += ",\n";
        Explainer::append_element(c.text, block[i]);
      }
    } catch (...) {
      c.error = std::current_exception();
    }
    std::lock_guard lock(mu_);
    c.ready = true;
    ready_cv_.notify_all();
  }

  // Writes chunk k, or throws the error that ended it: chunks are made in
  // order, so the first failing chunk the writer meets holds the first error.
  void take(std::size_t k, core::FileWriter& out) {
    Chunk& c = chunks_[k];
    if (c.error) std::rethrow_exception(c.error);
    if (k > 0) out.append(",\n");
    out.append(c.text);
    std::string().swap(c.text);
    std::lock_guard lock(mu_);
    ++written_;
    room_cv_.notify_all();
  }

  void stop(std::vector<std::thread>& pool) {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    room_cv_.notify_all();
    for (std::thread& t : pool) t.join();
    pool.clear();
  }

  static constexpr std::size_t kAhead = 4;  // chunks per worker made before they are written

  std::vector<std::vector<Explanation>>& blocks_;
  const Wording& wording_;
  const unsigned workers_;
  std::vector<Chunk> chunks_;
  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::condition_variable room_cv_;
  std::size_t next_ = 0;
  std::size_t written_ = 0;
  bool stopped_ = false;
};

}  // namespace

Explanations Dravik::run() const {
  const unsigned workers = worker_count(wording_);

  // File by file, so that one file's text is held at a time; each file's
  // signals are read on all workers.
  std::vector<std::vector<Explanation>> blocks;
  for (const fs::path& path : workdir::existing_signal_files(phase2_path_, SIGNAL_FILES)) {
    for (auto& block : SignalReader::read(path, workers)) blocks.push_back(std::move(block));
  }
  if (std::all_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.empty(); })) {
    throw core::NotFoundError(
        "No Phase 2 signals found. Ensure Phase 2 has been run for at least one source family.");
  }

  core::FileWriter out(output_path_ / "explanations.json");
  ChunkedRun(blocks, wording_, workers).write(out);
  out.commit();
  return Explanations(std::move(blocks));
}

}  // namespace dravik
