#pragma once
// The Sources tab: documents with their excluded folders, Messages with the access panel and
// attachment indexing, web search, the place section, and the store's last refusal in red.
// It shows the store's values at every redraw and hands each choice to the store.

#include <functional>
#include <string>

#include <QScrollArea>

#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/defaults.h"
#include "halyard/onboarding/permissions/permission_monitor.h"
#include "halyard/tools/place/place_provider.h"
#include "halyard/base/settings/settings_store.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace halyard {

class PlaceSection;

class SourcesTab final : public QScrollArea {
  Q_OBJECT

 public:
  struct Services {
    SettingsStore& store;
    PermissionMonitor& permissions;
    const AppPaths& paths;
    PlaceProvider& place;
    const Defaults& defaults;
    std::function<void()> openMessagesFolder;  // the access panel's button
    // Asks for folders and hands them to the store; nothing: the shared folder dialog.
    std::function<void(QWidget* parent, SettingsStore& store)> chooseFolders;
    // Whether this computer has the message engine (courier); without it the Messages section
    // stays hidden. Empty: it has.
    std::function<bool()> messageEngine = {};
  };

  explicit SourcesTab(Services services, QWidget* parent = nullptr);

  QCheckBox* documentsSwitch() const { return documents_; }
  QWidget* exclusionBlock() const { return exclusionBlock_; }
  QPushButton* addFolderButton() const { return addFolder_; }
  QLabel* nothingExcludedText() const { return nothingExcluded_; }
  // The rows' display texts, in list order.
  QStringList exclusionRows() const;
  // The remove button of the row for list entry `index`.
  QPushButton* removeButton(int index) const;
  // The whole Messages section, its footer included.
  QWidget* messagesSection() const { return messagesSection_; }
  QCheckBox* messagesSwitch() const { return messages_; }
  QWidget* accessPanel() const { return accessPanel_; }
  QCheckBox* attachmentsSwitch() const { return attachments_; }
  QComboBox* lookbackPicker() const { return lookback_; }
  QLabel* messagesFooter() const { return messagesFooter_; }
  QCheckBox* webSwitch() const { return web_; }
  PlaceSection* placeSection() const { return place_; }
  QLabel* errorLine() const { return error_; }

 private:
  QWidget* buildDocuments(QWidget* parent);
  QWidget* buildMessages(QWidget* parent);
  QWidget* buildWeb(QWidget* parent);
  void redraw();
  void redrawExclusions();

  Services services_;
  QCheckBox* documents_ = nullptr;
  QWidget* exclusionBlock_ = nullptr;
  QPushButton* addFolder_ = nullptr;
  QLabel* nothingExcluded_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  std::vector<std::string> shownExclusions_;
  QWidget* messagesSection_ = nullptr;
  QCheckBox* messages_ = nullptr;
  QWidget* accessPanel_ = nullptr;
  QCheckBox* attachments_ = nullptr;
  QWidget* lookbackRow_ = nullptr;
  QComboBox* lookback_ = nullptr;
  QLabel* messagesFooter_ = nullptr;
  QCheckBox* web_ = nullptr;
  PlaceSection* place_ = nullptr;
  QLabel* error_ = nullptr;
};

}  // namespace halyard
