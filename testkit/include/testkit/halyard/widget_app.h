#pragma once
// The one QApplication of a widget test program, on the offscreen platform unless the test run
// names another (QT_QPA_PLATFORM=xcb under Xvfb for a screenshot). Header-only: only view
// tests, which link QtWidgets, include it.

#include <QApplication>

namespace testkit {

inline QApplication& widgetApp() {
  if (auto* running = qobject_cast<QApplication*>(QCoreApplication::instance())) return *running;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "halyard-view-tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: at exit Qt's clean-up would run after the statics it relies on are gone.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace testkit
