/*
 * Runs callbacks on Qt's main thread, now or after a delay. The context overloads wrap the
 * callback and pass it to the plain ones, which queue it on the application object.
 */
#include "halyard/base/foundation/main_executor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace halyard {

void MainExecutor::post(QPointer<QObject> context, std::function<void()> fn) {
  post([context = std::move(context), fn = std::move(fn)] {
    // Tested when the call runs, not when it is posted, because the QPointer turns null once its
    // object is destroyed.
    if (context) fn();
  });
}

common::CancelFlag MainExecutor::postAfter(QPointer<QObject> context, std::chrono::nanoseconds delay,
                                           std::function<void()> fn) {
  return postAfter(delay, [context = std::move(context), fn = std::move(fn)] {
    if (context) fn();
  });
}

void QtMainExecutor::post(std::function<void()> fn) {
  // Queued even when called from the main thread, so fn never runs inside post.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

common::CancelFlag QtMainExecutor::postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
  common::CancelFlag flag;
  // Rounded up so a timer is not early: 1.5 ms becomes 2 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
  // The timer must be started on the main thread, whichever thread asks for it.
  post([flag, ms, fn = std::move(fn)]() mutable {
    QTimer::singleShot(ms, QCoreApplication::instance(), [flag, fn = std::move(fn)] {
      if (!flag.cancelled()) fn();
    });
  });
  return flag;
}

}  // namespace halyard
