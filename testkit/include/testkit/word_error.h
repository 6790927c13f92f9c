#pragma once
// Word error rate of a transcript: both texts reduced to the words a listener would write down
// (lower case, punctuation gone, the numbers up to twenty and thirty spelled out), then the
// word-level edit distance between them.

#include <cstddef>
#include <string>
#include <vector>

namespace testkit {

std::vector<std::string> spoken_words(const std::string& text);

// Substitutions, insertions and deletions that turn `reference` into `hypothesis`.
size_t word_edits(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);

}  // namespace testkit
