#pragma once
// A saved conversation first carries the start of its question as its title; once it has an
// answer the backend asks the model for a short one. This holds what that request sends and
// the clean-up that turns the reply into a title, or refuses it when it is empty or generic.

#include <optional>
#include <string>
#include <string_view>

namespace halyard::ConversationTitle {

// The system text of the title request.
extern const std::string_view instructions;

inline constexpr size_t kQuestionCharacters = 500;
inline constexpr size_t kAnswerCharacters = 400;
inline constexpr size_t kMaxTitleCharacters = 60;
inline constexpr int kMaxTokens = 24;

// The user text of the title request, with the question and answer cut to their limits.
std::string prompt(std::string_view question, std::string_view answer);
// The title in the model's reply; nothing when it holds no usable title.
std::optional<std::string> clean(std::string_view reply);
// A title over 60 characters cut at its last space past character 31 (else at 60), plus "…".
std::string shorten(std::string_view title);

// Small models often answer the title request with a piece of the request itself ("Reply with
// the title and nothing else", "The person asked: …") or with a figure the conversation never
// held ("25 mg" for a letter that says 5 mg). A title is kept only when it repeats no run of
// three words of the request's own wording, every number in it occurs in the question or the
// answer, and at least half of its words (of three letters or more, beyond a few small ones)
// occur there too, a word matching its longer or shorter forms ("service", "serviced").
bool echoesRequest(std::string_view title);
bool drawnFrom(std::string_view title, std::string_view question, std::string_view answer);

// The title in the model's reply when it passes clean() and the two checks above; nothing
// otherwise, and the conversation keeps the start of its question.
std::optional<std::string> fromReply(std::string_view reply, std::string_view question, std::string_view answer);

}  // namespace halyard::ConversationTitle
