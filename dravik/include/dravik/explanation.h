// The Phase 3 explanation held compactly. A large project has hundreds of
// thousands of explanations, so a record keeps its signal's values without a
// JSON tree (moved in from the signal file, never copied), its sentence, its
// time and the raw digest of its id; the JSON record is built only for a
// caller that asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/number.h"

namespace dravik {

// One explanation. A signal shaped as phase 2 writes it is held as values; a
// signal of any other shape (a hand-edited file) keeps its explanation as a
// JSON record instead, so every record gives the same bytes as the JSON form.
// Immutable once its run has returned it; any thread may read it.
class Explanation {
 public:
  // The eight-key record: engine_id, source_type, signal_ref, summary,
  // details, confidence, generated_at, explanation_id.
  core::json to_json() const;

  std::string_view summary() const;
  // 64 lowercase hex digits.
  std::string explanation_id() const;

 private:
  friend class Explainer;
  friend class SignalReader;

  // Texts of phase 2's small vocabulary are interned (core::intern_text).
  std::string_view engine_id_, source_type_, metric_, unit_, status_;
  std::string text_;  // the event reference (ref_size_ bytes), then the summary
  std::uint32_t ref_size_ = 0;
  bool has_ref_ = false;
  bool degenerate_ = false;
  core::Number window_size_, mean_, stddev_, median_, mad_, observed_, measure_, sample_count_;
  core::TimePoint generated_at_{};
  core::Sha256 id_{};
  // Another shape: the signal as read, then the explanation record.
  std::shared_ptr<const core::json> record_;
};

// Every explanation of a run, in signal order, held in blocks (one per signal
// file). Converts to the JSON list for callers that want the tree. Owns its
// records; read from any thread.
class Explanations {
 public:
  class const_iterator {
   public:
    using value_type = Explanation;
    using difference_type = std::ptrdiff_t;
    const Explanation& operator*() const { return (*blocks_)[block_][pos_]; }
    const Explanation* operator->() const { return &**this; }
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const { return block_ == other.block_ && pos_ == other.pos_; }

   private:
    friend class Explanations;
    const_iterator(const std::vector<std::vector<Explanation>>* blocks, std::size_t block, std::size_t pos)
        : blocks_(blocks), block_(block), pos_(pos) {}
    const std::vector<std::vector<Explanation>>* blocks_;
    std::size_t block_;
    std::size_t pos_;
  };

  Explanations() = default;
  explicit Explanations(std::vector<std::vector<Explanation>> blocks);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Explanation& operator[](std::size_t index) const;
  const_iterator begin() const;
  const_iterator end() const { return const_iterator(&blocks_, blocks_.size(), 0); }

  core::json to_json() const;
  operator core::json() const { return to_json(); }  // NOLINT: the tree form on request

 private:
  std::vector<std::vector<Explanation>> blocks_;  // no empty block
  std::vector<std::size_t> starts_;               // index of each block's first record
  std::size_t size_ = 0;
};

}  // namespace dravik
