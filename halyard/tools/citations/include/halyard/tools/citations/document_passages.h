#pragma once
// What the user's documents say about a question, found before the model's first round: the hits
// of a document search as passages labelled by their path, the ones that share a word with the
// question, the search result that hands them to the model, and which of them an answer
// draws on when it quotes a fact (a date, an amount, a name, a phrase) without naming the file.
//
// Small models here neither search by themselves nor cite a source they were not handed, so the
// app searches for them; a question about nothing the documents hold finds no passage that shares
// a word with it and gets none.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halyard {

struct DocumentPassage {
  std::string path;  // as the hit header names it, relative to the document root
  std::string text;  // the hit's text, without its header
};

// The hits of a document search answer (common/search_hit.h headers), in order, one per path
// (a later hit of a path already seen is added to its passage).
std::vector<DocumentPassage> searchHitPassages(std::string_view searchAnswer);

// Whether the passage (its text or path) holds one of the question's own words, common words
// aside; a word matches its inflections ("serviced" finds "service").
bool passageAnswersQuestion(std::string_view question, const DocumentPassage& passage);

// The passages, at most `limit`, that answer the question, in search order.
std::vector<DocumentPassage> passagesForQuestion(std::string_view question, std::vector<DocumentPassage> passages,
                                                 size_t limit);

// The search result that gives the passages to the model, each under its path.
std::string documentsSection(std::span<const DocumentPassage> passages);

// The indexes of the passages that hold a fact the answer quotes and the question does not: a
// word with a digit in it ("2027-03-31", "1,140"), a capitalised word inside a sentence
// ("Okafor"), or three words in a row with one the question lacks ("in the blue crate").
std::vector<size_t> quotedPassages(std::string_view answer, std::string_view question,
                                   std::span<const DocumentPassage> passages);

}  // namespace halyard
