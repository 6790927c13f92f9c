#pragma once
// The views the app's windows show, made over the running app's objects: the chat, the library
// tab, the Settings window's model pane, and the library browser the browser self-test drives.

#include <memory>

#include <QWidget>

#include "halyard/library/views/qt_desktop.h"
#include "halyard/app/runtime/app_runtime.h"
#include "halyard/app/selftest/app_self_tests.h"

namespace halyard {

class AppViews {
 public:
  explicit AppViews(AppRuntime& runtime) : runtime_(runtime) {}

  QWidget* chat(QWidget* parent);
  QWidget* library(QWidget* parent);
  QWidget* modelPane(QWidget* parent);
  // A browser of its own for the self-test, over the same services as the library tab's.
  std::unique_ptr<SelfTestBrowser> browser();

 private:
  AppRuntime& runtime_;
  QtDesktop desktop_;
};

}  // namespace halyard
