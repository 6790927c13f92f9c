/*
 * Picks the document passages a question needs and, once there is an answer, the ones it drew on.
 * A search answer is first split into one passage per path; passagesForQuestion filters these by
 * shared words, and documentsSection writes out the passages it is given for the model.
 * quotedPassages works on the finished answer, trying exact fact tokens first and three-word
 * phrases second. Both the filter and the phrase test split text with words, so a change there
 * shifts which passages are given and which count as quoted.
 */
#include "halyard/tools/citations/document_passages.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>

#include "common/search_hit.h"
#include "common/trim.h"

namespace halyard {
namespace {

// Words that say nothing about which document a question is about.
constexpr std::string_view kCommonWords[] = {
    "the",   "and",    "for",    "with",   "from",   "are",     "was",    "were",   "been",  "its",    "this",
    "that",  "these",  "those",  "your",   "our",    "their",   "his",    "her",    "what",  "when",   "where",
    "who",   "whom",   "which",  "why",    "how",    "does",    "did",    "can",    "could", "would",  "should",
    "will",  "shall",  "may",    "might",  "you",    "she",     "they",   "them",   "there", "here",   "not",
    "yes",   "then",   "than",   "but",    "about",  "into",    "over",   "under",  "out",   "off",    "just",
    "also",  "only",   "very",   "too",    "more",   "most",    "much",   "many",   "some",  "any",    "all",
    "each",  "every",  "other",  "again",  "once",   "during",  "before", "after",  "above", "below",  "between",
    "through", "has",  "have",   "had",    "having", "don",     "doesn",  "isn",    "aren",  "wasn",   "weren",
    "hasn",  "haven",  "hadn",   "won",    "wouldn", "shouldn", "couldn", "let",    "tell",  "please", "know",
    "going", "make",   "like",   "get",    "got",    "need",    "want",   "thing",  "things", "mine",  "myself",
    "is",    "am",     "be",     "it",     "my",     "me",      "we",     "us",     "do",    "to",     "of",
    "in",    "on",     "at",     "by",     "or",     "an",      "a",      "i"};

// Words arrive already split at punctuation, so "doesn't" comes as "doesn" and "t", and the list
// holds such halves. The function does not hide the common:: namespace, because a name before ::
// is looked up only among namespaces, types and templates.
bool common(std::string_view word) {
  return std::find(std::begin(kCommonWords), std::end(kCommonWords), word) != std::end(kCommonWords);
}

// Takes unsigned char because std::isalnum is undefined for the negative values that bytes past
// ASCII can have as plain char. Counting those bytes as letters keeps a UTF-8 word such as "café"
// whole.
bool wordByte(unsigned char c) { return std::isalnum(c) != 0 || c >= 0x80; }

// Lower-cased runs of letters and digits (bytes past ASCII count as letters).
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (wordByte(c)) {
      current.push_back(static_cast<char>(c < 0x80 ? std::tolower(c) : c));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// A word without the ending its inflections vary in.
std::string stem(const std::string& word) { return word.size() > 5 ? word.substr(0, word.size() - 2) : word; }

// The distinct words of the question that can tell documents apart.
std::vector<std::string> questionWords(std::string_view question) {
  std::vector<std::string> out;
  for (std::string& word : words(question)) {
    if (word.size() < 3 || common(word)) continue;
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
  }
  return out;
}

bool holdsWord(const std::vector<std::string>& passageWords, const std::string& word) {
  // Only the question's word is shortened, and a passage word must start with what is left:
  // "serviced" becomes "servic", which "service" starts with. Words of five bytes or fewer are
  // used whole, so "rent" also finds "rental".
  const std::string root = stem(word);
  return std::any_of(passageWords.begin(), passageWords.end(),
                     [&](const std::string& w) { return w.starts_with(root); });
}

bool hasDigit(std::string_view token) {
  return std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool endsSentence(char c) { return c == '.' || c == '!' || c == '?' || c == '\n' || c == ':' || c == '-' || c == '*'; }

// The answer's own fact tokens: words with a digit, and capitalised words inside a sentence.
std::vector<std::string> factTokens(std::string_view answer) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < answer.size()) {
    while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i])) != 0) ++i;
    const size_t start = i;
    while (i < answer.size() && std::isspace(static_cast<unsigned char>(answer[i])) == 0) ++i;
    std::string_view token = answer.substr(start, i - start);
    // Surrounding punctuation is not part of the fact: a currency sign before it, a full stop after.
    while (!token.empty() && std::isalnum(static_cast<unsigned char>(token.front())) == 0) token.remove_prefix(1);
    while (!token.empty() && std::isalnum(static_cast<unsigned char>(token.back())) == 0) token.remove_suffix(1);
    if (token.empty()) continue;
    size_t digits = std::count_if(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Two digits are enough ("80"), while a single one needs a longer token: "3rd" counts, "7" and
    // "A4" do not.
    if (digits >= 2 || (digits == 1 && token.size() >= 3)) {
      out.emplace_back(token);
      continue;
    }
    size_t before = start;
    while (before > 0 && std::isspace(static_cast<unsigned char>(answer[before - 1])) != 0) --before;
    // A capital at the start of the answer or after an end mark is ordinary spelling and no sign
    // of a name. In "Dana Okafor came" only "Okafor" is taken.
    const bool insideSentence = before > 0 && !endsSentence(answer[before - 1]);
    const bool capitalised = token.front() >= 'A' && token.front() <= 'Z' && token.size() >= 3;
    if (insideSentence && capitalised && !hasDigit(token)) {
      // Cuts the token at its first non-letter, so "Okafor's" is looked up as "Okafor".
      size_t letters = 0;
      while (letters < token.size() && std::isalpha(static_cast<unsigned char>(token[letters])) != 0) ++letters;
      if (letters >= 3) out.emplace_back(token.substr(0, letters));
    }
  }
  return out;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trigram(const std::vector<std::string>& w, size_t i) { return w[i] + " " + w[i + 1] + " " + w[i + 2]; }

}  // namespace

std::vector<DocumentPassage> searchHitPassages(std::string_view searchAnswer) {
  std::vector<DocumentPassage> passages;
  // Points into passages, whose push_back may move the elements, so it has to be set anew after
  // each push_back. It stays null until the first header, which drops the result-count line above
  // the hits.
  DocumentPassage* current = nullptr;
  size_t start = 0;
  while (start < searchAnswer.size()) {
    size_t end = searchAnswer.find('\n', start);
    if (end == std::string_view::npos) end = searchAnswer.size();
    const std::string_view line = searchAnswer.substr(start, end - start);
    start = end + 1;
    if (const auto header = common::parse_search_hit_header(line)) {
      auto known = std::find_if(passages.begin(), passages.end(),
                                [&](const DocumentPassage& p) { return p.path == header->path; });
      if (known == passages.end()) {
        passages.push_back({header->path, ""});
        current = &passages.back();
      } else {
        current = &*known;
        // Leaves one blank line between the hits of a path; the trim at the end removes it again
        // if no text follows.
        current->text = std::string(common::trim(current->text)) + "\n\n";
      }
      continue;
    }
    if (current != nullptr) current->text += std::string(line) + "\n";
  }
  for (DocumentPassage& passage : passages) passage.text = std::string(common::trim(passage.text));
  return passages;
}

bool passageAnswersQuestion(std::string_view question, const DocumentPassage& passage) {
  const std::vector<std::string> asked = questionWords(question);
  // A question made only of common words ("What is it?") matches no passage rather than all of
  // them.
  if (asked.empty()) return false;
  const std::vector<std::string> held = words(passage.path + "\n" + passage.text);
  // Counts distinct question words, not their occurrences. "Where are the tent pegs for the Skye
  // trip?" leaves tent, pegs, skye and trip, so two must be held; "Who serviced my boiler?" leaves
  // two words, so one is enough.
  const size_t found = std::count_if(asked.begin(), asked.end(), [&](const std::string& w) { return holdsWord(held, w); });
  // One shared word can be chance when the question says more; two then tell.
  return found >= (asked.size() >= 3 ? 2u : 1u);
}

std::vector<DocumentPassage> passagesForQuestion(std::string_view question, std::vector<DocumentPassage> passages,
                                                 size_t limit) {
  std::vector<DocumentPassage> kept;
  for (DocumentPassage& passage : passages) {
    if (kept.size() >= limit) break;
    if (!passage.text.empty() && passageAnswersQuestion(question, passage)) kept.push_back(std::move(passage));
  }
  return kept;
}

std::string documentsSection(std::span<const DocumentPassage> passages) {
  // No passages give an empty string, not a heading with nothing under it.
  if (passages.empty()) return {};
  std::string out =
      "What the user's documents say (passages found by searching them for this question; each is under its file "
      "name; answer from them when they hold the answer and write the file name in parentheses after each fact "
      "taken from one):";
  for (const DocumentPassage& passage : passages) out += "\n\n--- " + passage.path + " ---\n" + passage.text;
  return out;
}

std::vector<size_t> quotedPassages(std::string_view answer, std::string_view question,
                                   std::span<const DocumentPassage> passages) {
  std::vector<size_t> out;
  if (answer.empty()) return out;
  const std::string questionText = lowered(question);
  const std::vector<std::string> asked = words(question);
  // A fact the question already contains, in whatever ASCII case, says nothing about where the
  // answer got it, so it is left out.
  std::vector<std::string> facts;
  for (std::string& fact : factTokens(answer))
    if (questionText.find(lowered(fact)) == std::string::npos) facts.push_back(std::move(fact));
  // Three answer words in a row of which one is neither common nor the question's own.
  const std::vector<std::string> said = words(answer);
  // Asked "Where are the tent pegs?", the answer "They are in the blue crate" gives "in the blue"
  // and "the blue crate"; "they are in" and "are in the" hold only common words and are left out.
  std::set<std::string> phrases;
  for (size_t i = 0; i + 2 < said.size(); ++i) {
    for (size_t j = i; j < i + 3; ++j) {
      const std::string& w = said[j];
      if (w.size() >= 3 && !common(w) && std::find(asked.begin(), asked.end(), w) == asked.end()) {
        phrases.insert(trigram(said, i));
        break;
      }
    }
  }
  for (size_t p = 0; p < passages.size(); ++p) {
    const DocumentPassage& passage = passages[p];
    // Facts must appear in the text with the answer's own case and inner punctuation. Only when
    // none does is the passage split into words for the phrase test, where neither matters.
    bool quoted = std::any_of(facts.begin(), facts.end(),
                              [&](const std::string& fact) { return passage.text.find(fact) != std::string::npos; });
    if (!quoted) {
      const std::vector<std::string> held = words(passage.text);
      for (size_t i = 0; !quoted && i + 2 < held.size(); ++i) quoted = phrases.count(trigram(held, i)) > 0;
    }
    if (quoted) out.push_back(p);
  }
  return out;
}

}  // namespace halyard
