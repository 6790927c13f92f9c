#pragma once
// Runs the Qt event loop of a test (sockets, queued signals) until a condition holds. The time
// bound only stops a broken test from hanging; no test depends on how long this takes.

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace testkit {

// True when `done` became true before the bound.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > bound.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace testkit
