#pragma once
// The phone link in the main window: the toolbar button that shows whether a phone is paired,
// connected or being answered (a click opens the settings window on Devices), and the banner
// over the chat that shows only while the Mac answers the phone, taking no space otherwise.

#include <functional>

#include <QToolButton>
#include <QWidget>

#include "halyard/base/foundation/clock.h"
#include "halyard/onboarding/settings/phone_link_look.h"
#include "halyard/onboarding/settings/settings_router.h"
#include "halyard/phonelink/monitor/phone_link_monitor.h"

class QLabel;

namespace halyard {

class BrambleSprite;

class PhoneLinkIndicator final : public QToolButton {
  Q_OBJECT

 public:
  struct Services {
    PhoneLinkMonitor& link;
    Clock& clock;
    SettingsRouter& router;
    std::function<void()> openSettings;  // shows the settings window, or brings it forward
  };

  explicit PhoneLinkIndicator(Services services, QWidget* parent = nullptr);

  const IndicatorLook& look() const { return look_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void redraw();
  void open();

  Services services_;
  IndicatorLook look_;
  QLabel* symbol_ = nullptr;
  QWidget* dot_ = nullptr;
  BrambleSprite* sprite_ = nullptr;
  QLabel* title_ = nullptr;
};

class PhoneWorkBanner final : public QWidget {
  Q_OBJECT

 public:
  explicit PhoneWorkBanner(PhoneLinkMonitor& link, QWidget* parent = nullptr);

  const BannerLook& look() const { return look_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void redraw();

  PhoneLinkMonitor& link_;
  BannerLook look_;
  BrambleSprite* sprite_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
};

}  // namespace halyard
