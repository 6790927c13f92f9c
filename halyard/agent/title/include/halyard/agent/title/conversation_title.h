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

}  // namespace halyard::ConversationTitle
