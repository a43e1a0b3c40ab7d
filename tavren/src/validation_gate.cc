#include "tavren/validation_gate.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/errors.h"

namespace tavren {

namespace {

// The listed words. The verbs of the two -ation nouns stand beside them, so
// that "correlated" is caught as surely as "recommended".
constexpr std::array<std::string_view, 9> kForbidden = {
    "correlation", "correlate", "deviation", "deviate",        "stddev",
    "should",      "must",      "recommend", "recommendation",
};

// Endings a listed word is also refused with. "n" is the contraction:
// "mustn't" and "shouldn't" split at the apostrophe, whichever apostrophe it
// is, into "mustn" or "shouldn" and "t".
constexpr std::array<std::string_view, 7> kEndings = {"", "s", "es", "ed", "ing", "ly", "n"};

void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw core::Error(std::string("word check: ") + what + " failed: " + u_errorName(status));
}

bool is_word_char(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK)) != 0;
}

struct SpoofFree {
  void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

}  // namespace

struct ValidationGate::Impl {
  std::unique_ptr<USpoofChecker, SpoofFree> spoof;
  const icu::Normalizer2* nfkc = nullptr;
  // Match keys of every forbidden form.
  std::unordered_set<std::string> forbidden;

  // What a word looks like, as a text to compare: its skeleton (each
  // character replaced by the prototype of its look-alikes: "1" and "l",
  // Cyrillic "о" and Latin "o"), without combining marks, in folded case.
  std::string key(const icu::UnicodeString& word) const {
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
    bare.foldCase();
    std::string utf8;
    return bare.toUTF8String(utf8);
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

  for (const std::string_view word : kForbidden) {
    for (const std::string_view ending : kEndings) {
      std::string form(word);
      // deviate: deviated, deviating.
      if (form.back() == 'e' && (ending.starts_with('e') || ending.starts_with('i'))) form.pop_back();
      form += ending;
      impl->forbidden.insert(impl->key(icu::UnicodeString::fromUTF8(form)));
    }
  }
  impl_ = std::move(impl);
}

ValidationGate::~ValidationGate() = default;

bool ValidationGate::no_forbidden_language(std::string_view text) const {
  // What the reader sees: invisible format characters (category Cf) hide
  // nothing once dropped, and compatibility forms ("ｍｕｓｔ") read as their
  // plain letters. Bytes that are not UTF-8 become U+FFFD, which ends a word.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw core::Error("word check: the text is too long");
  const icu::UnicodeString raw =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString visible;
  for (int32_t i = 0; i < raw.length();) {
    const UChar32 c = raw.char32At(i);
    if (u_charType(c) != U_FORMAT_CHAR) visible.append(c);
    i += U16_LENGTH(c);
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString folded = impl_->nfkc->normalize(visible, status);
  check(status, "NFKC");
  folded.foldCase();

  icu::UnicodeString word;
  auto refused = [&] {
    if (word.isEmpty()) return false;
    const bool bad = impl_->mixes_scripts(word) || impl_->forbidden.count(impl_->key(word)) > 0;
    word.remove();
    return bad;
  };
  for (int32_t i = 0; i < folded.length();) {
    const UChar32 c = folded.char32At(i);
    i += U16_LENGTH(c);
    if (is_word_char(c)) {
      word.append(c);
    } else if (refused()) {
      return false;
    }
  }
  return !refused();
}

}  // namespace tavren
