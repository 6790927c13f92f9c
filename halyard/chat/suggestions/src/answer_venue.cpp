/*
 * Each text is a fixed string chosen by one flag: the stored messages_ for the greeting, the
 * caller's argument for the privacy note and the working status.
 */
#include "halyard/chat/suggestions/answer_venue.h"

#include "halyard/chat/suggestions/suggestions.h"

namespace halyard {

// Only this machine's venue can be made here, so every text is this machine's.

std::string AnswerVenue::greeting() const {
  return messages_ ? "Ask anything — and I've read your documents and messages"
                   : "Ask anything — and I've read your documents";
}

std::string AnswerVenue::privacyNote(bool webSearch) const {
  if (webSearch) {
    return "Bramble lives on this computer. Your documents stay here; only web searches leave, and only when a question "
           "needs the open web.";
  }
  return "Bramble lives on this computer. Nothing you say leaves the house.";
}

// Hands out the shared static list itself, so the reference stays valid after the venue is gone.
const std::vector<std::string>& AnswerVenue::suggestions() const { return Suggestions::fallback(); }

std::string AnswerVenue::workingStatus(bool writing) const {
  return writing ? "Writing your answer" : "Thinking about your question";
}

}  // namespace halyard
