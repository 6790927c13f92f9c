#include "halyard/web/icu_pattern.h"

#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <string>

namespace halyard::WebSearch {

void IcuPattern::Deleter::operator()(URegularExpression* r) const { uregex_close(r); }

std::optional<IcuPattern> IcuPattern::compile(std::string_view pattern, bool caseless) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, pattern.data(), static_cast<int64_t>(pattern.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  uint32_t flags = caseless ? (UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL) : 0;
  URegularExpression* regex = uregex_openUText(text, flags, nullptr, &status);
  utext_close(text);
  if (U_FAILURE(status) || regex == nullptr) {
    if (regex) uregex_close(regex);
    return std::nullopt;
  }
  IcuPattern compiled;
  compiled.groupCount_ = static_cast<size_t>(uregex_groupCount(regex, &status));
  compiled.regex_ = std::shared_ptr<URegularExpression>(regex, Deleter{});
  return compiled;
}

std::vector<IcuPattern::Match> IcuPattern::findAll(std::string_view subject) const {
  std::vector<Match> matches;
  UErrorCode status = U_ZERO_ERROR;
  // A matcher holds its position and text: each search gets its own copy of the pattern.
  std::unique_ptr<URegularExpression, Deleter> regex(uregex_clone(regex_.get(), &status));
  if (U_FAILURE(status)) return matches;
  UText* text = utext_openUTF8(nullptr, subject.data(), static_cast<int64_t>(subject.size()), &status);
  if (U_FAILURE(status)) return matches;
  uregex_setUText(regex.get(), text, &status);
  while (U_SUCCESS(status) && uregex_findNext(regex.get(), &status)) {
    Match match;
    for (size_t g = 0; g <= groupCount_; ++g) {
      int64_t begin = uregex_start64(regex.get(), static_cast<int32_t>(g), &status);
      int64_t end = uregex_end64(regex.get(), static_cast<int32_t>(g), &status);
      if (begin < 0 || end < begin) begin = end = 0;  // a group that took no part
      match.groups.emplace_back(static_cast<size_t>(begin), static_cast<size_t>(end));
    }
    matches.push_back(std::move(match));
  }
  UErrorCode reset = U_ZERO_ERROR;
  static const UChar kEmpty[] = {0};
  uregex_setText(regex.get(), kEmpty, 0, &reset);
  utext_close(text);
  return matches;
}

}  // namespace halyard::WebSearch
