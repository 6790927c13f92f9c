#include "halyard/web/icu_pattern.h"

#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

namespace halyard::WebSearch {

namespace {

std::string toUtf8(const char16_t* units, int32_t length) {
  std::string out;
  if (length <= 0) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8WithSub(nullptr, 0, &needed, reinterpret_cast<const UChar*>(units), length, 0xFFFD, nullptr, &status);
  out.resize(static_cast<size_t>(needed));
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, reinterpret_cast<const UChar*>(units), length, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) out.clear();
  return out;
}

}  // namespace

IcuText::IcuText(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8WithSub(nullptr, 0, &needed, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  units_.resize(static_cast<size_t>(needed));
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(units_.data()), needed, &needed, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) units_.clear();
  folded_ = units_;
  for (char16_t& unit : folded_) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
    else if (unit == u'\u212A') unit = u'k';  // Kelvin sign
    else if (unit == u'\u017F') unit = u's';  // long s
  }
}

void IcuPattern::Deleter::operator()(URegularExpression* r) const { uregex_close(r); }

std::optional<IcuPattern> IcuPattern::compile(std::string_view pattern, bool caseless) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, pattern.data(), static_cast<int64_t>(pattern.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  bool lowerCase = true;
  for (char c : pattern) lowerCase = lowerCase && !(c >= 'A' && c <= 'Z');
  bool overFolded = caseless && lowerCase;
  uint32_t flags = caseless ? (UREGEX_DOTALL | (overFolded ? 0 : UREGEX_CASE_INSENSITIVE)) : 0;
  URegularExpression* regex = uregex_openUText(text, flags, nullptr, &status);
  utext_close(text);
  if (U_FAILURE(status) || regex == nullptr) {
    if (regex) uregex_close(regex);
    return std::nullopt;
  }
  IcuPattern compiled;
  compiled.groupCount_ = static_cast<size_t>(uregex_groupCount(regex, &status));
  compiled.overFolded_ = overFolded;
  compiled.regex_ = std::shared_ptr<URegularExpression>(regex, Deleter{});
  return compiled;
}

std::vector<IcuPattern::Match> IcuPattern::findAll(const IcuText& text) const {
  std::vector<Match> matches;
  UErrorCode status = U_ZERO_ERROR;
  // A matcher holds its position and text: each search gets its own copy of the pattern.
  std::unique_ptr<URegularExpression, Deleter> regex(uregex_clone(regex_.get(), &status));
  if (U_FAILURE(status)) return matches;
  const auto& units = text.units();
  const auto& searched = overFolded_ ? text.folded() : units;
  uregex_setText(regex.get(), reinterpret_cast<const UChar*>(searched.data()), static_cast<int32_t>(searched.size()),
                 &status);
  while (U_SUCCESS(status) && uregex_findNext(regex.get(), &status)) {
    Match match;
    for (size_t g = 0; g <= groupCount_; ++g) {
      int32_t begin = uregex_start(regex.get(), static_cast<int32_t>(g), &status);
      int32_t end = uregex_end(regex.get(), static_cast<int32_t>(g), &status);
      match.groups.push_back(begin >= 0 && end >= begin ? toUtf8(units.data() + begin, end - begin) : std::string());
    }
    matches.push_back(std::move(match));
  }
  return matches;
}

}  // namespace halyard::WebSearch
