/*
 * Handles the two tour steps that choose what is read: documents and messages. The documents page
 * is a snapshot of the settings store, while the messages page keeps its own small state: whether
 * a history exists, whether the user is including it, and the last access answer seen. Including
 * messages may wait on the access panel until permission is granted; leaving them out moves on at
 * once.
 */
#include "halyard/onboarding/tour/tour_sources.h"

#include <system_error>

namespace halyard {

void ExcludeFolderChoice::apply(SettingsStore& store, const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) store.addExclusion(folder);
}

bool DocumentsPage::hasDocumentRoot(const SettingsStore& store) {
  const auto root = store.documentRoot();
  // With an error code, a path that cannot be examined counts as missing instead of throwing.
  std::error_code error;
  return root && std::filesystem::exists(*root, error);
}

DocumentsPage DocumentsPage::of(const SettingsStore& store) {
  DocumentsPage page;
  page.hasRoot = hasDocumentRoot(store);
  page.documentsOn = store.settings().icloudEnabled;
  page.showsFolderRow = page.hasRoot && page.documentsOn;
  // The text stays empty when the folder row is hidden or nothing is excluded, so "0 excluded"
  // does not appear.
  if (page.showsFolderRow && !store.exclusions().empty())
    page.excludedText = std::to_string(store.exclusions().size()) + " excluded";
  return page;
}

std::vector<TourButton> DocumentsPage::buttons(OnboardingController& controller) {
  return {advanceButton(controller, "Continue")};
}

// The current access is stored as the starting point, so only a later difference counts as a
// change. The history file is looked for once, here.
MessagesPage::MessagesPage(OnboardingController& controller, SettingsStore& settings, PermissionMonitor& permissions,
                           const AppPaths& paths)
    : controller_(controller), settings_(settings), permissions_(permissions),
      lastSeen_(permissions.messagesAccess()) {
  std::error_code error;
  hasHistory_ = std::filesystem::exists(PermissionMonitor::messagesDatabasePath(paths), error);
}

bool MessagesPage::showsPanel() const {
  return hasHistory_ && including_ && permissions_.messagesAccess() == MessagesAccess::blocked;
}

MessagesPage::Card MessagesPage::card() const {
  if (!hasHistory_) return Card::noHistory;
  return showsPanel() ? Card::accessPanel : Card::explanation;
}

// The choices match the card. Without a history, Continue also switches messages off, as it goes
// through leaveOut.
std::vector<TourButton> MessagesPage::buttons() {
  if (!hasHistory_) return {{"Continue", ButtonStyle::prominent, true, true, [this] { leaveOut(); }}};
  if (showsPanel()) return {{"Skip for Now", ButtonStyle::standard, false, true, [this] { leaveOut(); }}};
  return {{"Not Now", ButtonStyle::standard, false, true, [this] { leaveOut(); }},
          {"Include Messages", ButtonStyle::prominent, true, true, [this] { includeMessages(); }}};
}

// Restores the including state when messages are already switched on but blocked, so the access
// panel appears without a second press.
void MessagesPage::shown() {
  if (settings_.settings().imessageEnabled && permissions_.messagesAccess() == MessagesAccess::blocked)
    including_ = true;
}

void MessagesPage::accessChanged() {
  const MessagesAccess access = permissions_.messagesAccess();
  // Notifications that bring no new answer end here; otherwise a repeated "granted" could advance
  // the tour again.
  if (access == lastSeen_) return;
  lastSeen_ = access;
  if (including_ && permissions_.messagesAccess() == MessagesAccess::granted) controller_.advance();
}

void MessagesPage::includeMessages() {
  // Set before the refresh, because showsPanel and accessChanged act on a blocked or granted
  // answer only while this is true.
  including_ = true;
  settings_.setMessagesEnabled(true);
  permissions_.refresh();
  // The probe just started has not answered: this is the earlier answer. Unknown moves on too; a
  // later "blocked" then shows in the chat's banner rather than holding up the tour.
  if (permissions_.messagesAccess() != MessagesAccess::blocked) controller_.advance();
}

void MessagesPage::leaveOut() {
  including_ = false;
  settings_.setMessagesEnabled(false);
  controller_.advance();
}

}  // namespace halyard
