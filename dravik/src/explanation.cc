/*
 * Builds the JSON form of an explanation, either from its stored record or from its values, and
 * gives its summary and id in either form. Explanations keeps the per-file blocks, drops the empty
 * ones, and maps a flat index to a block through each block's starting index. Its iterator walks
 * the blocks in order.
 */
#include "dravik/explanation.h"

#include <algorithm>
#include <stdexcept>

#include "core/clock.h"

namespace dravik {

using core::json;

// Keys follow the order of Explainer::append_element, so the tree and the written file list the
// same keys in the same order.
json Explanation::to_json() const {
  if (record_) return *record_;
  json::object_t baseline;
  baseline.emplace_back("mean", mean_.to_json());
  baseline.emplace_back("stddev", stddev_.to_json());
  baseline.emplace_back("median", median_.to_json());
  baseline.emplace_back("mad", mad_.to_json());
  json::object_t deviation;
  deviation.emplace_back("measure", measure_.to_json());
  deviation.emplace_back("unit", unit_);
  deviation.emplace_back("degenerate", degenerate_);
  json::object_t details;
  details.emplace_back("metric", metric_);
  details.emplace_back("observed", observed_.to_json());
  details.emplace_back("baseline", std::move(baseline));
  details.emplace_back("deviation", std::move(deviation));
  json::object_t confidence;
  confidence.emplace_back("sample_count", sample_count_.to_json());
  confidence.emplace_back("status", status_);
  json::object_t record;
  record.emplace_back("engine_id", engine_id_);
  record.emplace_back("source_type", source_type_);
  record.emplace_back("signal_ref", has_ref_ ? json(std::string(text_, 0, ref_size_)) : json(nullptr));
  record.emplace_back("summary", summary());
  record.emplace_back("details", std::move(details));
  record.emplace_back("confidence", std::move(confidence));
  record.emplace_back("generated_at", core::time_text(generated_at_));
  record.emplace_back("explanation_id", explanation_id());
  return json(std::move(record));
}

// In the record form, a missing or non-string summary gives an empty view. In the value form, the
// summary is empty until explain has appended it after the reference.
std::string_view Explanation::summary() const {
  if (record_) {
    auto it = record_->find("summary");
    return it != record_->end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                   : std::string_view();
  }
  return std::string_view(text_).substr(ref_size_);
}

// A record without a string explanation_id gives an empty string.
std::string Explanation::explanation_id() const {
  if (record_) {
    auto it = record_->find("explanation_id");
    return it != record_->end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  std::string hex;
  core::append_hex(hex, id_);
  return hex;
}

// Stepping past a block's last record lands on the next block's first record. Since no block is
// empty, the step after the very last record reaches block blocks_.size(), position 0, which is
// end(). On an empty list begin() equals end().
Explanations::const_iterator& Explanations::const_iterator::operator++() {
  if (++pos_ == (*blocks_)[block_].size()) {
    ++block_;
    pos_ = 0;
  }
  return *this;
}

// Skipping empty blocks keeps the iterator off them and keeps starts_ strictly increasing.
Explanations::Explanations(std::vector<std::vector<Explanation>> blocks) {
  for (auto& block : blocks) {
    if (block.empty()) continue;
    starts_.push_back(size_);
    size_ += block.size();
    blocks_.push_back(std::move(block));
  }
}

const Explanation& Explanations::operator[](std::size_t index) const {
  if (index >= size_) throw std::out_of_range("explanation index out of range");
  // upper_bound finds the first block starting after index, so the block before it holds the
  // record. With starts 0 and 300, index 300 gives block 1, offset 0, and index 299 gives block 0,
  // offset 299.
  const auto block = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), index) - starts_.begin()) - 1;
  return blocks_[block][index - starts_[block]];
}

Explanations::const_iterator Explanations::begin() const { return const_iterator(&blocks_, 0, 0); }

json Explanations::to_json() const {
  json list = json::array();
  auto& items = list.get_ref<json::array_t&>();
  // Reserving size_ keeps the pushes from moving the list. Each element is a fresh tree.
  items.reserve(size_);
  for (const Explanation& e : *this) items.push_back(e.to_json());
  return list;
}

}  // namespace dravik
