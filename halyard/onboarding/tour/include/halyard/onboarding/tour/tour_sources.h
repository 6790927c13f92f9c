#pragma once
// The two steps in which the user chooses the assistant's sources: the document folder, with
// folders to leave out, and the Messages history, with the read permission the message engine
// needs. Both write the choice at once through the settings store, as the settings window does.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halyard/base/foundation/app_paths.h"
#include "halyard/onboarding/tour/onboarding_controller.h"
#include "halyard/onboarding/permissions/permission_monitor.h"
#include "halyard/onboarding/tour/tour_pages.h"
#include "halyard/base/settings/settings_store.h"

namespace halyard {

// Choosing folders to leave out, shared with the settings window's Sources tab: the dialog the
// views show starts in the document root and hands every chosen folder to the store, in order.
// The store refuses what is outside the root and says so in its lastError().
struct ExcludeFolderChoice {
  static constexpr const char* kPrompt = "Exclude";
  static constexpr const char* kMessage = "Choose folders the assistant should never index";
  static std::optional<std::filesystem::path> startFolder(const SettingsStore& store) { return store.documentRoot(); }
  static void apply(SettingsStore& store, const std::vector<std::filesystem::path>& folders);
};

struct DocumentsPage {
  // The store's document root names something that exists.
  static bool hasDocumentRoot(const SettingsStore& store);

  bool hasRoot = false;
  bool documentsOn = false;   // the toggle
  bool showsFolderRow = false;
  std::optional<std::string> excludedText;  // "3 excluded"

  static DocumentsPage of(const SettingsStore& store);
  static std::vector<TourButton> buttons(OnboardingController& controller);

  static constexpr const char* kToggle = "Index documents in your Documents folder";
  static constexpr const char* kToggleDetail =
      "Scanned PDFs are read with on-device text recognition. Folders you exclude are never scanned.";
  static constexpr const char* kChooseFolders = "Choose Folders to Leave Out…";
  static constexpr const char* kNoRoot = "This computer has no Documents folder";
  static constexpr const char* kNoRootDetail =
      "Bramble indexes the documents in your Documents folder. Create it if you'd like documents included — or "
      "continue with Messages only.";
  static constexpr const char* kNoRootDetailAlone =
      "Bramble indexes the documents in your Documents folder. Create it, then turn this on in Settings → Sources to "
      "have your documents included.";
  // The detail under kNoRoot: Messages is offered only where this computer has the message engine.
  static const char* noRootDetail(bool messageEngine) { return messageEngine ? kNoRootDetail : kNoRootDetailAlone; }
};

// The Messages step's state for one visit: `including` starts false each time the step is
// built, and whether this machine has a message database is fixed then.
class MessagesPage {
 public:
  enum class Card { noHistory, accessPanel, explanation };

  MessagesPage(OnboardingController& controller, SettingsStore& settings, PermissionMonitor& permissions,
               const AppPaths& paths);

  bool hasHistory() const { return hasHistory_; }
  bool including() const { return including_; }
  Card card() const;
  std::vector<TourButton> buttons();

  // Each time the step is shown: Messages switched on but unreadable shows the panel at once.
  void shown();
  // After the monitor published its state: a change to readable while including moves on.
  void accessChanged();

  void includeMessages();
  // "Not Now", "Skip for Now" and, without a history, "Continue": Messages off, then onwards.
  void leaveOut();

  static constexpr const char* kNoHistory = "No Messages history on this computer";
  static constexpr const char* kNoHistoryDetail =
      "This computer isn't signed into Messages, so there's nothing to include. If you sign in later, you can turn this "
      "on in Settings → Sources.";
  static constexpr const char* kExplanation =
      "Reading your Messages history needs read permission on its database file — so that you, not an app, decide "
      "who can see it. Bramble is built for exactly that decision: your messages are indexed and stored only on "
      "this computer. Nothing is uploaded, there is no account, and the assistant runs entirely offline.";
  static constexpr const char* kAttachmentsNote =
      "Photos and files received in Messages aren't included unless you turn that on later in Settings.";

 private:
  bool showsPanel() const;

  OnboardingController& controller_;
  SettingsStore& settings_;
  PermissionMonitor& permissions_;
  bool hasHistory_;
  bool including_ = false;
  MessagesAccess lastSeen_;  // the monitor's state when last looked at, so repeats are no change
};

}  // namespace halyard
