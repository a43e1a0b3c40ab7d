/*
 * Parses an ISO 8601 date, optionally followed by a time and a zone, into an IsoTime. A Cursor
 * steps through the text, each read either advancing or failing, and read_iso_time chains those
 * reads, returning nullopt at the first failure. The date is checked against the calendar before
 * any time is read.
 */
#include "core/iso_time.h"

#include <chrono>
#include <cstddef>

namespace core {

namespace {

// Reads a text left to right, each step taking its piece or failing.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  // Exactly `count` ASCII digits as one number.
  bool digits(std::size_t count, int& out) {
    // The size check keeps every read in range; on failure neither pos_ nor out changes.
    if (text_.size() - pos_ < count) return false;
    int value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const char c = text_[pos_ + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    out = value;
    pos_ += count;
    return true;
  }

  // The run of ASCII digits that starts here, possibly empty.
  std::string_view digit_run() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return text_.substr(start, pos_ - start);
  }

  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// chrono's ok() rejects a month outside 1..12 or a day past the month's end, so 2023-02-29 fails
// while 2024-02-29 passes.
bool real_date(int year, int month, int day) {
  return std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day)))
      .ok();
}

}  // namespace

std::optional<IsoTime> read_iso_time(std::string_view text) {
  IsoTime t;
  Cursor in(text);
  if (!in.digits(4, t.year) || !in.take('-') || !in.digits(2, t.month) || !in.take('-') || !in.digits(2, t.day)) {
    return std::nullopt;
  }
  if (!real_date(t.year, t.month, t.day)) return std::nullopt;
  if (in.at_end()) return t;

  if (!in.take('T') || !in.digits(2, t.hour) || !in.take(':') || !in.digits(2, t.minute)) return std::nullopt;
  t.has_time = true;
  if (in.take(':')) {
    if (!in.digits(2, t.second)) return std::nullopt;
    t.has_seconds = true;
    if (in.take('.')) {
      t.decimals = in.digit_run();
      if (t.decimals.empty()) return std::nullopt;
      // Scales the fraction to exactly six digits: ".5" gives 500000 micros; digits past the sixth
      // stay in decimals but are dropped here.
      for (std::size_t k = 0; k < 6; ++k) {
        t.micros = t.micros * 10 + (k < t.decimals.size() ? t.decimals[k] - '0' : 0);
      }
    }
  }
  // Ranges are checked only after every digit has been read; a second of 60 is refused.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;

  if (in.take('Z')) {
    t.zone = IsoTime::Zone::kUtc;
  } else if (!in.at_end()) {
    const bool east = in.take('+');
    if (!east && !in.take('-')) return std::nullopt;
    int hours = 0, minutes = 0;
    if (!in.digits(2, hours) || !in.take(':') || !in.digits(2, minutes) || hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    t.zone = IsoTime::Zone::kOffset;
    // West offsets are negative: "-05:30" gives -330 minutes.
    t.offset_minutes = (east ? 1 : -1) * (hours * 60 + minutes);
  }
  if (!in.at_end()) return std::nullopt;
  return t;
}

}  // namespace core
