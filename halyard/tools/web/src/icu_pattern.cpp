/*
 * Runs ICU regular expressions over UTF-8 text without regard to ASCII case, and hands back the
 * matches as pieces of the original bytes. IcuText folds the text to lower-case UTF-16 for the
 * matcher, and IcuPattern accepts only patterns without ASCII capitals, so the two agree. Match
 * positions come back in UTF-16 units and are walked back to byte offsets. That works only while
 * the folding loop and stepAt count the same units for the same bytes.
 */
#include "halyard/web/icu_pattern.h"

#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <algorithm>

#include "common/utf8.h"

namespace halyard::WebSearch {

namespace {

// UTF-16 units of the character at `at` and its length in bytes (an ill-formed byte: 1 and 1).
struct Step {
  size_t bytes;
  size_t units;
};

Step stepAt(std::string_view text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, 1};
  size_t length = common::utf8_sequence_length(text, at);
  if (length == 0) return {1, 1};
  return {length, length == 4 ? size_t{2} : size_t{1}};
}

// Replaces one unit with one unit, so folding never shifts an offset. Besides A to Z it covers the
// two other characters whose lower-case or folded form is an ASCII letter; a letter such as É
// keeps its case.
char16_t fold(char16_t unit) {
  if (unit >= u'A' && unit <= u'Z') return static_cast<char16_t>(unit + 32);
  if (unit == u'\u212A') return u'k';  // Kelvin sign
  if (unit == u'\u017F') return u's';  // long s
  return unit;
}

}  // namespace

IcuText::IcuText(std::string_view utf8) : utf8_(utf8) {
  folded_.resize(utf8.size());  // never more units than bytes
  char16_t* out = folded_.data();
  size_t at = 0;
  while (at < utf8.size()) {
    unsigned char lead = static_cast<unsigned char>(utf8[at]);
    if (lead < 0x80) {
      *out++ = fold(static_cast<char16_t>(lead));
      ++at;
      continue;
    }
    // An ill-formed byte becomes one replacement unit and moves on one byte, exactly as stepAt
    // counts it; otherwise later offsets would drift.
    if (stepAt(utf8, at).bytes == 1) {
      *out++ = u'\uFFFD';
      ++at;
      continue;
    }
    char32_t cp = common::utf8_next(utf8, at);
    // Above U+FFFF a surrogate pair is written: U+1F600 leaves 0xF600, which gives 0xD83D and
    // 0xDE00.
    if (cp > 0xFFFF) {
      *out++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      *out++ = fold(static_cast<char16_t>(cp));
    }
  }
  folded_.resize(static_cast<size_t>(out - folded_.data()));
}

// Walks the original text from a known pair of positions that mark the same spot, which must not
// lie after `unit`. In "é😀a", unit 3 is byte 6: é adds 1 unit and 2 bytes, the emoji 2 units and 4
// bytes.
size_t IcuText::byteOffset(size_t unit, size_t fromUnit, size_t fromByte) const {
  while (fromUnit < unit && fromByte < utf8_.size()) {
    Step step = stepAt(utf8_, fromByte);
    fromUnit += step.units;
    fromByte += step.bytes;
  }
  return fromByte;
}

void IcuPattern::Deleter::operator()(URegularExpression* r) const { uregex_close(r); }

std::optional<IcuPattern> IcuPattern::compile(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, pattern.data(), static_cast<int64_t>(pattern.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  bool lowerCase = std::none_of(pattern.begin(), pattern.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  // Over the folded text an upper-case letter (or \\S, \\W, \\D) would mean something else.
  if (!lowerCase) {
    utext_close(text);
    return std::nullopt;
  }
  // With DOTALL a "." matches line breaks too, so a pattern can span lines.
  URegularExpression* regex = uregex_openUText(text, UREGEX_DOTALL, nullptr, &status);
  utext_close(text);
  if (U_FAILURE(status) || regex == nullptr) {
    if (regex) uregex_close(regex);
    return std::nullopt;
  }
  IcuPattern compiled;
  compiled.groupCount_ = static_cast<size_t>(uregex_groupCount(regex, &status));
  // Copies of an IcuPattern share this expression, which is closed with the last of them.
  compiled.regex_ = std::shared_ptr<URegularExpression>(regex, Deleter{});
  return compiled;
}

std::vector<IcuPattern::Match> IcuPattern::findAll(const IcuText& text) const {
  std::vector<Match> matches;
  UErrorCode status = U_ZERO_ERROR;
  // A matcher holds its position and text: each search gets its own copy of the pattern.
  std::unique_ptr<URegularExpression, Deleter> regex(uregex_clone(regex_.get(), &status));
  if (U_FAILURE(status)) return matches;
  const auto& units = text.folded();
  // ICU reads these units in place without copying them, so `text` must stay alive and unchanged
  // until the search ends.
  uregex_setText(regex.get(), reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()),
                 &status);
  // Offsets only grow from one match to the next, so the UTF-16 to UTF-8 walk stays linear.
  size_t knownUnit = 0;
  size_t knownByte = 0;
  while (U_SUCCESS(status) && uregex_findNext(regex.get(), &status)) {
    int32_t matchStart = uregex_start(regex.get(), 0, &status);
    knownByte = text.byteOffset(static_cast<size_t>(matchStart), knownUnit, knownByte);
    knownUnit = static_cast<size_t>(matchStart);
    Match match;
    for (size_t g = 0; g <= groupCount_; ++g) {
      int32_t begin = uregex_start(regex.get(), static_cast<int32_t>(g), &status);
      int32_t end = uregex_end(regex.get(), static_cast<int32_t>(g), &status);
      // A group that took no part in the match has start -1. It gets an empty entry, so that index
      // g still means group g, with 0 the whole match.
      if (begin < 0 || end < begin) {
        match.groups.emplace_back();
        continue;
      }
      size_t from = text.byteOffset(static_cast<size_t>(begin), knownUnit, knownByte);
      size_t to = text.byteOffset(static_cast<size_t>(end), static_cast<size_t>(begin), from);
      match.groups.emplace_back(text.utf8().substr(from, to - from));
    }
    matches.push_back(std::move(match));
  }
  return matches;
}

}  // namespace halyard::WebSearch
