/*
 * Words the tour's last two steps from the index status and the model state. Counts and
 * percentages are worked out afresh on each call. The indexing page moves on through the
 * controller's advance, while the ready page ends the tour through its finish.
 */
#include "halyard/onboarding/tour/tour_wrapup.h"

#include "halyard/chat/suggestions/suggestions.h"

namespace halyard {

// The total is worded by what has been read: 1 document and 0 chats gives "1 document so far",
// while 0 documents and 3 chats gives "0 documents · 3 conversations so far". A count that reached
// its limit gets a "+".
std::string IndexingPage::progressText(const IndexStatus& status, bool hasMessageEngine) {
  const int64_t documents = status.documents.indexed;
  const int64_t chats = hasMessageEngine ? status.messages.chats : 0;
  if (documents == 0 && chats == 0) return "Starting up — the first items appear within a few minutes.";
  const std::string documentCount = std::to_string(documents) + " document" + (documents == 1 ? "" : "s");
  // No message engine, or none read yet: no count of conversations that are not there.
  if (chats == 0) return documentCount + " so far";
  return documentCount + " \u00B7 " + std::to_string(chats) + (status.messages.chatsAtLimit ? "+" : "") +
         " conversation" + (chats == 1 ? "" : "s") + " so far";
}

int IndexingPage::downloadPercent(const DownloadProgress& progress) {
  if (progress.totalBytes <= 0) return 0;
  // The cast drops the fraction, so 2 of 3 bytes shows 66 and 100 is kept for a complete download.
  return static_cast<int>(static_cast<double>(progress.downloadedBytes) / static_cast<double>(progress.totalBytes) *
                          100.0);
}

// Must agree with modelRowText, which returns an empty text for the states that map to none here.
IndexingPage::ModelRow IndexingPage::modelRow(const ModelState& state) {
  if (holds<model_state::Downloading>(state)) return ModelRow::downloading;
  if (holds<model_state::StartingServer>(state)) return ModelRow::waking;
  return ModelRow::none;
}

std::string IndexingPage::modelRowText(const ModelState& state) {
  if (const auto* downloading = std::get_if<model_state::Downloading>(&state))
    return "Finishing the model download — " + std::to_string(downloadPercent(downloading->progress)) +
           "%. Questions unlock the moment it's done.";
  if (holds<model_state::StartingServer>(state)) return "Waking Bramble up…";
  return "";
}

std::vector<TourButton> IndexingPage::buttons(OnboardingController& controller) {
  return {advanceButton(controller, "Continue")};
}

std::vector<std::string> ReadyPage::suggestions(const IndexStatus& status) {
  auto questions = Suggestions::questions(status, 3);
  // Holds the limit of three on this side too; a shorter list is left as it is.
  if (questions.size() > 3) questions.resize(3);
  return questions;
}

// Calls finish rather than advance, which does nothing on the last step; finish records the
// completion before it reports it.
std::vector<TourButton> ReadyPage::buttons(OnboardingController& controller) {
  return {{"Start Using Bramble", ButtonStyle::prominent, true, true, [&controller] { controller.finish(); }}};
}

// Without a shortcut the first tip names the status icon and the setting instead, so there are two
// tips in either case.
std::vector<ReadyPage::Tip> ReadyPage::tips(const std::optional<std::string>& hotKey) {
  std::string keyTip = hotKey ? "Press " + *hotKey + " to ask from anywhere."
                              : "Click Bramble's status icon to ask from anywhere. No keyboard shortcut could be set up "
                                "on this desktop; another can be chosen as quickAccess.hotKey in Bramble's settings file.";
  return {{"keyboard", std::move(keyTip)}, {"iphone", "Have Bramble on your phone? Pair it any time in Settings → Devices."}};
}

}  // namespace halyard
