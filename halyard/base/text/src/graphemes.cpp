#include "halyard/base/text/graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/utext.h>

#include <memory>
#include <vector>

namespace halyard {
namespace {

struct BreakCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// Opening an iterator loads the break rules; one per thread is kept and pointed at each text.
UBreakIterator* characterBreaks() {
  thread_local std::unique_ptr<UBreakIterator, BreakCloser> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    return std::unique_ptr<UBreakIterator, BreakCloser>(U_SUCCESS(status) ? it : nullptr);
  }();
  return iterator.get();
}

// Calls `boundary(offset)` with the byte offset of each character's end, in order, until it
// returns false. Without ICU's rules, every byte is a character.
template <class Boundary>
void forEachCharacterEnd(std::string_view text, Boundary boundary) {
  if (text.empty()) return;
  UBreakIterator* it = characterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = it != nullptr ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status)
                               : nullptr;
  if (utext != nullptr && U_SUCCESS(status)) ubrk_setUText(it, utext, &status);
  if (utext == nullptr || U_FAILURE(status)) {
    if (utext != nullptr) utext_close(utext);
    for (size_t at = 1; at <= text.size() && boundary(at); ++at) {
    }
    return;
  }
  ubrk_first(it);
  for (int32_t end = ubrk_next(it); end != UBRK_DONE; end = ubrk_next(it)) {
    if (!boundary(static_cast<size_t>(end))) break;
  }
  // The iterator must not keep pointing at text that is about to go away.
  UErrorCode reset = U_ZERO_ERROR;
  ubrk_setText(it, nullptr, 0, &reset);
  utext_close(utext);
}

}  // namespace

size_t graphemeCount(std::string_view text) {
  size_t count = 0;
  forEachCharacterEnd(text, [&](size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string_view graphemePrefix(std::string_view text, size_t count) {
  if (count == 0) return text.substr(0, 0);
  if (text.size() <= count) return text;  // every character takes at least one byte
  size_t taken = 0;
  size_t end = text.size();
  forEachCharacterEnd(text, [&](size_t at) {
    if (++taken < count) return true;
    end = at;
    return false;
  });
  return text.substr(0, end);
}

std::string_view graphemeSuffix(std::string_view text, size_t count) {
  std::vector<size_t> ends;
  forEachCharacterEnd(text, [&](size_t at) {
    ends.push_back(at);
    return true;
  });
  if (ends.size() <= count) return text;
  return text.substr(ends[ends.size() - count - 1]);
}

std::string uppercaseFirstCharacter(std::string_view text) {
  const std::string_view first = graphemePrefix(text, 1);
  if (first.empty()) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  std::string upper(first.size() * 3 + 8, '\0');
  int32_t length = U_SUCCESS(status) ? ucasemap_utf8ToUpper(map, upper.data(), static_cast<int32_t>(upper.size()),
                                                             first.data(), static_cast<int32_t>(first.size()), &status)
                                     : -1;
  if (map != nullptr) ucasemap_close(map);
  if (U_FAILURE(status) || length < 0) return std::string(text);
  upper.resize(static_cast<size_t>(length));
  return upper.append(text.substr(first.size()));
}

}  // namespace halyard
