#include "tavren/validation_gate.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/errors.h"

namespace tavren {

namespace {

// Refused in every word built on them, with whatever before or after
// ("uncorrelated", "recommender", "deviations"): no ordinary English word
// holds one of these. "deviat" leaves "deviant" and "deviance" alone.
constexpr std::array<std::string_view, 4> kStems = {"correlat", "deviat", "recommend", "stddev"};

// Short words that begin ordinary ones ("mustard", "muster", "shoulder"):
// refused only as themselves with one of kEndings.
constexpr std::array<std::string_view, 2> kWords = {"should", "must"};

// The rest are the contractions. "mustn't" and "should've" split at the
// apostrophe, whichever apostrophe it is, into "mustn" and "t" or "should"
// and "ve"; written without one they are "mustnt", "shouldve" and, for
// "shouldn't've", "shouldntve".
constexpr std::array<std::string_view, 10> kEndings = {"", "s", "es", "ed", "ing", "ly", "n", "nt", "ve", "ntve"};

void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw core::Error(std::string("word check: ") + what + " failed: " + u_errorName(status));
}

// Letters, marks and digits. A connector ("_", "‿") and a modifier letter
// ("ː", "ー", "ʼ") join two words to the eye no more than a hyphen does, so
// each ends a word as a hyphen does: "must_be" and "mustː" hold "must".
bool is_word_char(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK) & ~U_GC_LM_MASK) != 0;
}

// A small capital ("ᴍ", "ꜱ") is its letter written small, yet Unicode gives
// it no case mapping and no compatibility form, and ICU's skeleton puts
// several with look-alikes of their own height, not with their letters (ᴍ
// with Cyrillic м, ᴛ with т). Unicode's name for it tells the letter: "LATIN
// LETTER SMALL CAPITAL M" is "LATIN CAPITAL LETTER M" written small. Gives
// the letter in folded case, or `c` itself when it is no small capital. The
// few capitals of small capitals ("Ɪ" of "ɪ") read as the small capital does.
icu::UnicodeString letter_of_small_capital(UChar32 c) {
  const UChar32 small_form = u_foldCase(c, U_FOLD_CASE_DEFAULT);
  if (small_form < 0x80 || u_charType(small_form) != U_LOWERCASE_LETTER) return icu::UnicodeString(c);
  UErrorCode status = U_ZERO_ERROR;
  char name[128];
  const int32_t length = u_charName(small_form, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
  if (U_FAILURE(status) || length <= 0 || length >= static_cast<int32_t>(sizeof name)) return icu::UnicodeString(c);
  std::string capital(name, static_cast<std::size_t>(length));
  std::size_t at = std::string::npos;
  for (const std::string_view small : {"LETTER SMALL CAPITAL ", "SMALL CAPITAL LETTER "}) {
    if ((at = capital.find(small)) != std::string::npos) {
      capital.replace(at, small.size(), "CAPITAL LETTER ");
      break;
    }
  }
  if (at == std::string::npos) return icu::UnicodeString(c);
  const UChar32 letter = u_charFromName(U_UNICODE_CHAR_NAME, capital.c_str(), &status);
  if (U_FAILURE(status)) return icu::UnicodeString(c);
  return icu::UnicodeString(letter).foldCase();
}

struct SpoofFree {
  void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

}  // namespace

struct ValidationGate::Impl {
  std::unique_ptr<USpoofChecker, SpoofFree> spoof;
  const icu::Normalizer2* nfkc = nullptr;
  // Match keys of every forbidden form of kWords, and of each stem, in each
  // of their spellings in capitals and small letters that read differently.
  std::unordered_set<std::string> forbidden;
  std::vector<std::string> stems;

  // Whether the match key of a word holds a forbidden word. A skeleton writes
  // every apostrophe look-alike as the apostrophe itself ("mustʼnt" with a
  // modifier letter apostrophe, "shouldnꞌt" with a saltillo), and some of them
  // are letters that do not end a word; so the key is judged in pieces split
  // at the apostrophe, as "mustn't" is. The stems hold no apostrophe.
  bool holds_forbidden(const std::string& key) const {
    for (const std::string& stem : stems) {
      if (key.find(stem) != std::string::npos) return true;
    }
    for (std::size_t start = 0;;) {
      const std::size_t end = key.find('\'', start);
      if (forbidden.count(key.substr(start, end - start)) > 0) return true;
      if (end == std::string::npos) return false;
      start = end + 1;
    }
  }

  // ICU's confusable skeleton of `word` (each character replaced by the
  // prototype of its look-alikes: "1" and "l", Cyrillic "о" and Latin "o"),
  // without combining marks, in folded case.
  icu::UnicodeString skeleton(const icu::UnicodeString& word) const {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(spoof.get(), 0, word, skeleton, &status);
    check(status, "the skeleton of a word");
    icu::UnicodeString bare;
    for (int32_t i = 0; i < skeleton.length();) {
      const UChar32 c = skeleton.char32At(i);
      if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
      i += U16_LENGTH(c);
    }
    return bare.foldCase();
  }

  // What a word looks like, as texts to compare. The skeleton tells capitals
  // apart ("I" reads as "l", "M" stays while "m" becomes "rn"), so the word
  // is read twice: as written, its skeleton taken again in folded case
  // ("shouId" as "should"), and in small letters ("DEVIATION" as
  // "deviation"). A forbidden word's keys hold both readings of each of its
  // spellings, so either reading of a word that looks like one matches.
  std::array<std::string, 2> keys(const icu::UnicodeString& word) const {
    std::array<std::string, 2> readings;
    skeleton(skeleton(word)).toUTF8String(readings[0]);
    skeleton(icu::UnicodeString(word).foldCase()).toUTF8String(readings[1]);
    return readings;
  }

  // The keys of `word` (small letters) in every spelling of it in capitals
  // and small letters that reads differently: only letters whose capital has
  // another skeleton ("i", whose "I" reads as "l") double the spellings.
  std::vector<std::string> keys_of_every_case(std::string_view word) const {
    std::vector<std::size_t> varying;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const char small[] = {word[i], '\0'};
      const char capital[] = {static_cast<char>(u_toupper(word[i])), '\0'};
      if (keys(icu::UnicodeString(small))[0] != keys(icu::UnicodeString(capital))[0]) varying.push_back(i);
    }
    std::vector<std::string> all;
    for (std::size_t mask = 0; mask < (std::size_t{1} << varying.size()); ++mask) {
      std::string spelling(word);
      for (std::size_t bit = 0; bit < varying.size(); ++bit) {
        if ((mask >> bit) & 1) spelling[varying[bit]] = static_cast<char>(u_toupper(spelling[varying[bit]]));
      }
      for (std::string& key : keys(icu::UnicodeString::fromUTF8(spelling))) all.push_back(std::move(key));
    }
    return all;
  }

  bool mixes_scripts(const icu::UnicodeString& word) const {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t failed = uspoof_check2UnicodeString(spoof.get(), word, nullptr, &status);
    check(status, "the script check of a word");
    return failed != 0;
  }
};

ValidationGate::ValidationGate() {
  auto impl = std::make_unique<Impl>();
  UErrorCode status = U_ZERO_ERROR;
  impl->spoof.reset(uspoof_open(&status));
  check(status, "opening the spoof checker");
  // Only the scripts count: every character is allowed on its own, and a word
  // must keep to one script (or to one of the usual mixes of Latin with Han,
  // Hiragana, Katakana, Bopomofo or Hangul).
  const icu::UnicodeSet every(0, 0x10ffff);
  uspoof_setAllowedUnicodeSet(impl->spoof.get(), &every, &status);
  uspoof_setChecks(impl->spoof.get(), USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS, &status);
  uspoof_setRestrictionLevel(impl->spoof.get(), USPOOF_HIGHLY_RESTRICTIVE);
  check(status, "setting up the spoof checker");
  impl->nfkc = icu::Normalizer2::getNFKCInstance(status);
  check(status, "loading NFKC");

  for (const std::string_view word : kWords) {
    for (const std::string_view ending : kEndings) {
      for (std::string& key : impl->keys_of_every_case(std::string(word) + std::string(ending))) {
        impl->forbidden.insert(std::move(key));
      }
    }
  }
  for (const std::string_view stem : kStems) {
    for (std::string& key : impl->keys_of_every_case(stem)) {
      if (std::find(impl->stems.begin(), impl->stems.end(), key) == impl->stems.end()) {
        impl->stems.push_back(std::move(key));
      }
    }
  }
  impl_ = std::move(impl);
}

ValidationGate::~ValidationGate() = default;

bool ValidationGate::no_forbidden_language(std::string_view text) const { return !refusal(text); }

std::optional<std::string> ValidationGate::refusal(std::string_view text) const {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw core::Error("word check: the text is too long");
  const icu::UnicodeString raw =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString normal = impl_->nfkc->normalize(raw, status);
  check(status, "NFKC");
  // What the reader sees: compatibility forms ("ｍｕｓｔ", the Roman numeral
  // "Ⅰ") read as their plain letters (above), so do small capitals ("ᴍᴜꜱᴛ"),
  // and what shows nothing, or only a frame around what is there, hides
  // nothing once dropped: format characters (soft hyphen, zero-width space),
  // the other default-ignorable code points (Hangul fillers, variation
  // selectors) and enclosing marks. Letter case stays as written, for the
  // skeleton to read. Bytes that are not UTF-8 became U+FFFD, which ends a
  // word.
  icu::UnicodeString seen;
  for (int32_t i = 0; i < normal.length();) {
    const UChar32 c = normal.char32At(i);
    i += U16_LENGTH(c);
    const int8_t type = u_charType(c);
    if (type == U_FORMAT_CHAR || type == U_ENCLOSING_MARK || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
      continue;
    seen.append(letter_of_small_capital(c));
  }

  // A word that mixes scripts is refused only when it looks like a forbidden
  // word ("cоrrelation" with a Cyrillic o); "40µs", "5kΩ" and "Δt" are
  // ordinary technical English. The mix is only named in the reason.
  icu::UnicodeString word;
  auto why_refused = [&]() -> std::optional<std::string> {
    if (word.isEmpty()) return std::nullopt;
    std::optional<std::string> why;
    const std::array<std::string, 2> readings = impl_->keys(word);
    if (std::any_of(readings.begin(), readings.end(),
                    [&](const std::string& key) { return impl_->holds_forbidden(key); })) {
      std::string shown;
      icu::UnicodeString(word).foldCase().toUTF8String(shown);
      why = impl_->mixes_scripts(word) ? "\"" + shown + "\" mixes scripts" : "it uses \"" + shown + "\"";
    }
    word.remove();
    return why;
  };
  for (int32_t i = 0; i < seen.length();) {
    const UChar32 c = seen.char32At(i);
    i += U16_LENGTH(c);
    if (is_word_char(c)) {
      word.append(c);
    } else if (std::optional<std::string> why = why_refused()) {
      return why;
    }
  }
  return why_refused();
}

}  // namespace tavren
