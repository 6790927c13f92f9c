#pragma once
// What the user sees while the message database cannot be read: a banner above the chat and a
// longer panel for the tour and the settings window. Both follow the permission monitor. Here
// the grant is the database file's read permission for this user, so their button opens the
// folder that holds the database.

#include <functional>

#include <QWidget>

#include "halyard/base/foundation/app_paths.h"
#include "halyard/onboarding/permissions/permission_monitor.h"

namespace halyard {

// Opens the folder holding the message database in the desktop's file manager.
void openMessagesDatabaseFolder(const AppPaths& paths);

// Shown above the chat while access is blocked; hidden (taking no space) otherwise.
class MessagesAccessBanner final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kTitle = "Messages aren't syncing yet";
  static constexpr const char* kDetail =
      "Your account can't read the Messages database file yet. Bramble indexes it on this computer only — nothing is "
      "uploaded.";
  static constexpr const char* kGrant = "Grant Access…";

  MessagesAccessBanner(PermissionMonitor& permissions, std::function<void()> openFolder, QWidget* parent = nullptr);

 private:
  void follow();
  PermissionMonitor& permissions_;
};

// The whole explanation and the way to the file; its users show it only while access is blocked.
class FullDiskAccessPanel final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kHeadline = "Syncing is paused — the Messages database can't be read";
  static constexpr const char* kExplanation =
      "Reading your Messages history requires read permission on its database file, which you grant by hand — so "
      "that you, not an app, decide who can see it. Bramble is built for exactly that decision: your messages are "
      "indexed and stored only on this computer. Nothing is uploaded, there is no account, and the assistant runs "
      "entirely offline.";
  static constexpr const char* kStepOne = "1.  Open the folder that holds the Messages database";
  static constexpr const char* kStepTwo = "2.  Give your account read permission on the database file";
  static constexpr const char* kOpenFolder = "Open Database Folder";
  static constexpr const char* kWaiting = "Waiting for access — syncing resumes by itself the moment it's granted.";

  explicit FullDiskAccessPanel(std::function<void()> openFolder, QWidget* parent = nullptr);
};

}  // namespace halyard
