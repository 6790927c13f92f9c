/*
 * Builds the text of a title request and judges the reply. fromReply() runs the whole check:
 * clean() picks one line and strips its decoration, shorten() limits its length, then
 * echoesRequest() and drawnFrom() compare the result with the request's wording and with the
 * conversation. A refusal at any step ends in an empty optional. Nothing here keeps state between
 * calls, but the instructions, the lead texts and kExamples depend on each other's exact wording.
 */
#include "halyard/agent/title/conversation_title.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "common/unicode_case.h"
#include "halyard/base/text/graphemes.h"
#include "halyard/base/text/words.h"

namespace halyard::ConversationTitle {
namespace {

// Entries must be lower case, since they are compared with the lowered title, and they match as
// bare prefixes: "assistant" also refuses "Assistants compared". The array size must equal the
// number of entries, because a spare slot would be an empty view, which every title starts with,
// and every title would then be refused.
constexpr std::array<std::string_view, 22> kRejectedPrefixes{
    "input:",        "output:",       "title:",           "conversation about",   "conversation with",
    "a user",        "the user",      "user asks",        "user asked",           "this conversation",
    "a question",    "the question",  "summary:",         "here is",              "here's",
    "task:",         "create a short title", "name this conversation", "request:", "prompt:",
    "assistant",     "the model"};

// Curly quotes take several bytes in UTF-8, so clean() compares them as whole strings and not
// through front() or back().
constexpr std::string_view kLeftDoubleQuote = "\u201C";
constexpr std::string_view kRightDoubleQuote = "\u201D";

// The two leads repeat the fixed wording in prompt(). Change both together, or echoesRequest()
// will look for words the model was never sent.
constexpr std::string_view kQuestionLead = "Title this conversation.\n\nThe person asked: ";
constexpr std::string_view kAnswerLead = "\n\nThey were told: ";
// The example titles of the instructions, which a model copying the request repeats.
constexpr std::string_view kExamples = "Gyro bowls recipe and shopping list\nBoiler service dates\nFlights to Copenhagen in March";

// Words too small to say what a conversation was about.
constexpr std::array<std::string_view, 14> kSmallWords{"and", "the", "for", "with", "from", "about", "into",
                                                        "your", "you", "our", "that", "this", "was", "are"};

// Accepts ASCII digits alone, so "2025" is a number while "5mg" is an ordinary word to
// drawnFrom().
bool isNumber(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The same word in another form: equal, or one begins with the other and the shorter has at
// least four letters ("date" and "dates", "service" and "serviced").
bool sameWord(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::string_view shorter = a.size() < b.size() ? a : b;
  const std::string_view longer = a.size() < b.size() ? b : a;
  // Sizes are in bytes. Without the minimum of four, "car" would count as a form of "carpet".
  return shorter.size() >= 4 && longer.starts_with(shorter);
}

// Whether the text's words hold `run` as consecutive words.
bool holdsRun(const std::vector<std::string>& text, const std::vector<std::string>& run) {
  if (run.empty() || run.size() > text.size()) return false;
  // Adding to i, rather than subtracting run.size(), keeps the unsigned arithmetic from wrapping,
  // and <= lets the run match at the very end of the text.
  for (size_t i = 0; i + run.size() <= text.size(); ++i)
    if (std::equal(run.begin(), run.end(), text.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

}  // namespace

// Has to end with exactly the text of kExamples, because echoesRequest() cuts that many bytes off
// the end without comparing them.
const std::string_view instructions =
    "You write short titles for a list of past conversations, like the titles down the side of a chat app.\n\n"
    "Reply with the title and nothing else: three to six words, no quotation marks, no full stop, no markdown, no "
    "label like \"Title:\". Name what the conversation was ABOUT, in the user's own words. Never describe the exchange "
    "or the participants.\n\n"
    "Gyro bowls recipe and shopping list\nBoiler service dates\nFlights to Copenhagen in March";

std::string prompt(std::string_view question, std::string_view answer) {
  return "Title this conversation.\n\nThe person asked: " + std::string(graphemePrefix(question, kQuestionCharacters)) +
         "\n\nThey were told: " + std::string(graphemePrefix(answer, kAnswerCharacters));
}

std::optional<std::string> clean(std::string_view reply) {
  std::string_view candidate;
  size_t start = 0;
  // Looks for the first line that is neither blank nor the lone word "thought" in any case; later
  // lines are ignored. With no newline left, end becomes reply.size() and start moves one past it,
  // which ends the loop. An empty reply gets one pass and leaves the candidate empty.
  while (start <= reply.size()) {
    size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view piece = common::trim_unicode_whitespace(reply.substr(start, end - start));
    start = end + 1;
    if (piece.empty() || common::utf8_to_lower(piece) == "thought") continue;
    candidate = piece;
    break;
  }
  auto decoration = [](char c) { return c == '#' || c == '*' || c == '_' || c == ' ' || c == '\t'; };
  while (!candidate.empty() && decoration(candidate.front())) candidate.remove_prefix(1);
  while (!candidate.empty() && decoration(candidate.back())) candidate.remove_suffix(1);
  // Removes one label only. In "Title:Title: Flights" the second label survives and is then
  // refused by the "title:" entry of kRejectedPrefixes.
  if (common::utf8_to_lower(candidate.substr(0, 6)) == "title:") candidate.remove_prefix(6);
  while (!candidate.empty()) {
    if (candidate.front() == '"' || candidate.front() == '\'') candidate.remove_prefix(1);
    else if (candidate.starts_with(kLeftDoubleQuote)) candidate.remove_prefix(kLeftDoubleQuote.size());
    else break;
  }
  // Full stops and closing quotes are taken off in any mixture, so both orders of a final stop and
  // quote mark are handled. A reply of nothing but such marks ends up empty and is refused below.
  while (!candidate.empty()) {
    if (candidate.back() == '"' || candidate.back() == '\'' || candidate.back() == '.') candidate.remove_suffix(1);
    else if (candidate.ends_with(kRightDoubleQuote)) candidate.remove_suffix(kRightDoubleQuote.size());
    else break;
  }
  candidate = common::trim_unicode_whitespace(candidate);
  if (candidate.empty()) return std::nullopt;
  const std::string lowered = common::utf8_to_lower(candidate);
  for (std::string_view prefix : kRejectedPrefixes)
    if (lowered.starts_with(prefix)) return std::nullopt;
  return shorten(candidate);
}

bool echoesRequest(std::string_view title) {
  constexpr size_t kRun = 3;
  // The example titles are left out of the comparison because a real conversation may deserve one
  // of them: "Boiler service dates" is a good title for a boiler question. An example copied
  // without cause is left to drawnFrom().
  std::string request(instructions.substr(0, instructions.size() - kExamples.size()));
  request.append(kQuestionLead).append(kAnswerLead);
  const std::vector<std::string> requestWords = lowerCaseWords(request);
  const std::vector<std::string> titleWords = lowerCaseWords(title);
  // Slides a window of three words over the title. "Title this conversation" has one window, which
  // is in the request, so it is refused; a title of one or two words has none and passes.
  for (size_t i = 0; i + kRun <= titleWords.size(); ++i) {
    const std::vector<std::string> run(titleWords.begin() + static_cast<std::ptrdiff_t>(i),
                                       titleWords.begin() + static_cast<std::ptrdiff_t>(i + kRun));
    if (holdsRun(requestWords, run)) return true;
  }
  return false;
}

bool drawnFrom(std::string_view title, std::string_view question, std::string_view answer) {
  std::vector<std::string> conversation = lowerCaseWords(question);
  for (std::string& word : lowerCaseWords(answer)) conversation.push_back(std::move(word));
  const auto occurs = [&](const std::string& word, bool exactly) {
    return std::any_of(conversation.begin(), conversation.end(),
                       [&](const std::string& seen) { return exactly ? seen == word : sameWord(seen, word); });
  };
  size_t counted = 0;
  size_t found = 0;
  for (const std::string& word : lowerCaseWords(title)) {
    if (isNumber(word)) {
      // Numbers must match in full, since the prefix rule of sameWord() would let "2025" pass for
      // "20251". One unknown number refuses the title, however well its other words match.
      if (!occurs(word, true)) return false;
      continue;
    }
    if (word.size() < 3 || std::find(kSmallWords.begin(), kSmallWords.end(), word) != kSmallWords.end()) continue;
    ++counted;
    if (occurs(word, false)) ++found;
  }
  // Doubling avoids rounding: "Boiler service dates" with two of three words found gives 4 >= 3
  // and is kept. A title with no counted words, such as one made of known numbers, passes.
  return counted == 0 || 2 * found >= counted;
}

std::optional<std::string> fromReply(std::string_view reply, std::string_view question, std::string_view answer) {
  std::optional<std::string> title = clean(reply);
  // The checks see the cleaned and possibly shortened title, not the raw reply, and the question
  // and answer as passed in, without the cuts prompt() makes. The empty test must come first, as
  // the others dereference the title.
  if (!title || echoesRequest(*title) || !drawnFrom(*title, question, answer)) return std::nullopt;
  return title;
}

std::string shorten(std::string_view title) {
  if (graphemeCount(title) <= kMaxTitleCharacters) return std::string(title);
  std::string_view kept = graphemePrefix(title, kMaxTitleCharacters);
  const size_t space = kept.rfind(' ');
  // Falls back to a word boundary only if at least 31 characters remain before it, so an early
  // space can't leave a very short title. The ellipsis is added after the cut, so a result can be
  // 61 characters long.
  if (space != std::string_view::npos && graphemeCount(kept.substr(0, space)) >= 31) kept = kept.substr(0, space);
  return std::string(kept) + "\u2026";
}

}  // namespace halyard::ConversationTitle
