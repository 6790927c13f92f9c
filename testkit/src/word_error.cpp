/*
 * Splits text into normalized words and counts the edits between two word lists, the numerator of
 * a word error rate. Both sides should go through the same splitter, so that "Five" and "5,"
 * compare equal.
 */
#include "testkit/word_error.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace testkit {

std::vector<std::string> spoken_words(const std::string& text) {
  static const char* kNumbers[] = {"zero",     "one",     "two",     "three",     "four",     "five",     "six",
                                   "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
                                   "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    char* end = nullptr;
    const long n = std::strtol(word.c_str(), &end, 10);
    // The whole word must parse as a number: "7" becomes "seven", while "20th" and "21" stay as
    // they are.
    if (*end == '\0' && n >= 0 && n <= 20) word = kNumbers[n];
    else if (*end == '\0' && n == 30) word = "thirty";
    out.push_back(word);
    word.clear();
  };
  for (unsigned char c : text) {
    // Apostrophes keep "don't" in one piece, and bytes from 0x80 up keep UTF-8 letters from
    // splitting a word.
    if (std::isalnum(c) || c == '\'' || c >= 0x80) word += char(std::tolower(c));
    else flush();
  }
  flush();
  return out;
}

size_t word_edits(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  std::vector<size_t> row(hypothesis.size() + 1);
  for (size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      const size_t above = row[j];
      // Here row[j] still holds the previous reference word's count, and diagonal its left
      // neighbour: deletion, insertion, then match or substitution.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[hypothesis.size()];
}

}  // namespace testkit
