#pragma once
// The main thread, where the app's state lives (settings store, place provider, view models).
// Work on other threads hands its results back through post(); timers on the main thread go
// through postAfter(). The app runs these on the Qt event loop (QtMainExecutor); tests use
// testkit's ManualExecutor, which runs them when the test pumps it and moves a fake clock.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>

#include "common/cancel_flag.h"

namespace halyard {

class MainExecutor {
 public:
  virtual ~MainExecutor() = default;

  // Queues fn to run on the main thread after what is queued already. Safe from any thread.
  virtual void post(std::function<void()> fn) = 0;

  // Runs fn on the main thread once `delay` has passed. Cancelling the returned flag before then
  // drops the call. Safe from any thread.
  virtual common::CancelFlag postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;

  // As post(fn), but the call is dropped when `context` is destroyed before it runs. The check
  // happens on the main thread, where the context lives and dies. A worker that may outlive its
  // receiver passes a QPointer taken on the main thread: making one from a raw pointer on a worker
  // would race with the object's destruction.
  void post(QPointer<QObject> context, std::function<void()> fn);

  // As postAfter(delay, fn), but the call is also dropped when `context` is gone by then.
  common::CancelFlag postAfter(QPointer<QObject> context, std::chrono::nanoseconds delay, std::function<void()> fn);
};

// Runs the calls on the thread of the running QCoreApplication (created before the first call).
class QtMainExecutor final : public MainExecutor {
 public:
  using MainExecutor::post;
  using MainExecutor::postAfter;
  void post(std::function<void()> fn) override;
  common::CancelFlag postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) override;
};

}  // namespace halyard
