#include "halyard/agent/title/conversation_title.h"

#include <array>
#include <vector>

#include "common/unicode_case.h"
#include "halyard/base/text/graphemes.h"

namespace halyard::ConversationTitle {
namespace {

constexpr std::array<std::string_view, 22> kRejectedPrefixes{
    "input:",        "output:",       "title:",           "conversation about",   "conversation with",
    "a user",        "the user",      "user asks",        "user asked",           "this conversation",
    "a question",    "the question",  "summary:",         "here is",              "here's",
    "task:",         "create a short title", "name this conversation", "request:", "prompt:",
    "assistant",     "the model"};

constexpr std::string_view kLeftDoubleQuote = "\u201C";
constexpr std::string_view kRightDoubleQuote = "\u201D";

}  // namespace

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
  if (common::utf8_to_lower(candidate.substr(0, 6)) == "title:") candidate.remove_prefix(6);
  while (!candidate.empty()) {
    if (candidate.front() == '"' || candidate.front() == '\'') candidate.remove_prefix(1);
    else if (candidate.starts_with(kLeftDoubleQuote)) candidate.remove_prefix(kLeftDoubleQuote.size());
    else break;
  }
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

std::string shorten(std::string_view title) {
  if (graphemeCount(title) <= kMaxTitleCharacters) return std::string(title);
  std::string_view kept = graphemePrefix(title, kMaxTitleCharacters);
  const size_t space = kept.rfind(' ');
  if (space != std::string_view::npos && graphemeCount(kept.substr(0, space)) >= 31) kept = kept.substr(0, space);
  return std::string(kept) + "\u2026";
}

}  // namespace halyard::ConversationTitle
