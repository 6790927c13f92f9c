#pragma once
// Walks the user through pairing: the session's phase as spinner or symbol, the code to compare
// with the phone, and the flow's only buttons, Approve and Try Again. While the session finds
// no rendezvous account it also asks for one. Showing the view starts the session, hiding it
// cancels the attempt (a finished pairing stays paired); it keeps no state of its own.

#include <QWidget>

#include "halyard/onboarding/settings/pairing_phase_content.h"
#include "halyard/onboarding/settings/rendezvous_account.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace halyard {

class PairingPhaseView final : public QWidget {
  Q_OBJECT

 public:
  struct Account {
    RendezvousSettings& settings;
    RendezvousPeerCloud& cloud;
  };

  // `account`: where the rendezvous account form saves; nothing: no form.
  PairingPhaseView(PairingSession& session, std::optional<Account> account, QWidget* parent = nullptr);
  ~PairingPhaseView() override;

  const pairing_view::Content& content() const { return content_; }
  // The form's widgets while it shows, else null.
  QLineEdit* serverField() const { return server_; }
  QLineEdit* userField() const { return user_; }
  QLineEdit* passwordField() const { return password_; }
  QPushButton* saveButton() const { return save_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void redraw();
  void addAccountForm(QVBoxLayout* column);
  void saveAccount();

  PairingSession& session_;
  std::optional<Account> account_;
  pairing_view::Content content_;
  QWidget* body_ = nullptr;
  QWidget* page_ = nullptr;
  QLineEdit* server_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* save_ = nullptr;
  QLabel* accountError_ = nullptr;
};

}  // namespace halyard
