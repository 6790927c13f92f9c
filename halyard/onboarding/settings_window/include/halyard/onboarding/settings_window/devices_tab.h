#pragma once
// The Devices tab: while no phone is paired, the pairing view of the tab's own session; once
// one is, the link's status, the phone with its pairing date, and Unpair… with a confirmation.
// Every time the tab shows it asks the app to start the phone-link server.

#include <memory>
#include <optional>

#include <QWidget>

#include "halyard/onboarding/settings/devices_model.h"
#include "halyard/onboarding/settings_window/pairing_phase_view.h"

class QGroupBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;

namespace halyard {

class BrambleSprite;

class DevicesTab final : public QWidget {
  Q_OBJECT

 public:
  struct Services {
    DevicesModel::Services model;
    std::optional<PairingPhaseView::Account> account;  // the rendezvous account form's store
  };

  explicit DevicesTab(Services services, QWidget* parent = nullptr);
  ~DevicesTab() override;

  DevicesModel& model() { return *model_; }
  PairingPhaseView* pairingView() const { return pairingView_; }
  bool showsPairedSection() const;
  QLabel* statusText() const { return statusText_; }
  QPushButton* unpairButton() const { return unpair_; }
  QMessageBox* confirmation() const { return confirmation_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildPairingPage();
  QWidget* buildPairedPage();
  void redraw();
  void followConfirmation();

  std::unique_ptr<DevicesModel> model_;
  QStackedWidget* pages_ = nullptr;
  QWidget* pairingPage_ = nullptr;
  QWidget* pairedPage_ = nullptr;
  PairingPhaseView* pairingView_ = nullptr;
  std::optional<PairingPhaseView::Account> account_;
  QWidget* dot_ = nullptr;
  BrambleSprite* sprite_ = nullptr;
  QLabel* statusText_ = nullptr;
  QLabel* phoneName_ = nullptr;
  QLabel* pairedAt_ = nullptr;
  QPushButton* unpair_ = nullptr;
  QMessageBox* confirmation_ = nullptr;
};

}  // namespace halyard
