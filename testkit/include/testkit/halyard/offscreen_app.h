#pragma once
// The QApplication of a widget test, on Qt's offscreen platform so that no display is needed.
// Made on first use and kept for the test program's life; only view tests include this.

#include <QApplication>
#include <QByteArray>

namespace testkit {

inline QApplication& offscreenApp() {
  static int argc = 1;
  static char name[] = "halyard-view-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace testkit
