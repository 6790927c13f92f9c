#pragma once
// Characters as a reader sees them: extended grapheme clusters (ICU's character break rules),
// so that "é" written as e plus a combining accent, or a flag made of two code points, counts
// once. Lengths shown to the user or held back for them (a first line of an answer, the head of
// an error text) are measured this way, never in bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace halyard {

// The number of characters in UTF-8 text (malformed bytes count one each).
size_t graphemeCount(std::string_view text);

// The first `count` characters of the text (all of it when it has fewer).
std::string_view graphemePrefix(std::string_view text, size_t count);

// The last `count` characters of the text (all of it when it has fewer).
std::string_view graphemeSuffix(std::string_view text, size_t count);

// The text with its first character fully upper-cased (so "ß" becomes "SS") and the rest
// unchanged.
std::string uppercaseFirstCharacter(std::string_view text);

}  // namespace halyard
