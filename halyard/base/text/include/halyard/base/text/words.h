#pragma once
// The words of a text as rules about wording compare them: lower-cased runs of letters and
// digits, everything else (spaces, punctuation) ending a word. A letter outside ASCII stays
// inside its word.

#include <string>
#include <string_view>
#include <vector>

namespace halyard {

std::vector<std::string> lowerCaseWords(std::string_view text);

}  // namespace halyard
