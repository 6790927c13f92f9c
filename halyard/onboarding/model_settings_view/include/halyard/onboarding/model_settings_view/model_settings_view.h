#pragma once
// The settings window's model pane: which model the assistant uses and what the model manager
// is doing with it, a notice when another inference server answers on the assistant's port, and
// the catalogue with each model's size, memory need and fit, where the user switches models
// after a confirmation or goes back to the recommendation. It redraws on every change of the
// manager; every choice goes to the manager.

#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "halyard/base/catalog/hardware_probe.h"
#include "halyard/helpers/model_manager/model_manager.h"
#include "halyard/helpers/model_settings/model_pane.h"

class QGroupBox;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace halyard {

class ModelSettingsView final : public QWidget {
  Q_OBJECT

 public:
  // What the pane reads and where its choices go: the model manager in the app (forManager),
  // scripted facts in tests.
  struct Source {
    std::function<ModelPaneFacts()> facts;
    std::function<bool(const ModelCatalogEntry&)> isDownloaded;
    std::function<void(const ModelCatalogEntry&)> choose;
    std::function<void()> useRecommendation;
    std::function<void(ModelAction::Kind)> act = {};  // the state's action (Download, Resume, Try Again)
  };

  explicit ModelSettingsView(Source source, QWidget* parent = nullptr);
  // The pane over the app's model manager, redrawn on each of its changes.
  static ModelSettingsView* forManager(ModelManager& manager, const HardwareProbe& hardware,
                                       QWidget* parent = nullptr);

  // Draws the pane again from the source.
  void rebuild();

  // The row's widgets by the entry's id, for tests and screenshots.
  QPushButton* switchButton(const std::string& id) const;
  QWidget* row(const std::string& id) const;
  QString statusText() const;
  std::optional<QString> progressText() const;
  std::optional<double> progress() const;
  std::optional<QString> foreignNotice() const;
  QPushButton* recommendationButton() const { return recommend_; }
  // The state's action beside the status (Download, Resume, Try Again); nothing when it has none.
  QPushButton* actionButton() const { return action_; }
  // The entry whose switch is being confirmed, and its dialog.
  const std::optional<ModelCatalogEntry>& confirming() const { return confirming_; }
  QMessageBox* confirmation() const { return dialog_; }

 private:
  void confirm(const ModelCatalogEntry& entry);

  Source source_;
  std::optional<ModelCatalogEntry> confirming_;
  QMessageBox* dialog_ = nullptr;

  QVBoxLayout* current_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* progressText_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* foreign_ = nullptr;
  QPushButton* recommend_ = nullptr;
  QPushButton* action_ = nullptr;
  std::map<std::string, QWidget*> rowWidgets_;
  std::map<std::string, QPushButton*> switches_;
};

}  // namespace halyard
