#pragma once
// Timers on one thread: a callback runs once its time has come on the service's clock, unless
// its handle cancelled it first. Callbacks run on the timer thread one after another, so they
// must be short: one that has real work to do hands it to a blocking pool.
//
// Ticker: a periodic wait that does not catch up in bursts. When the caller was busy past one
// or more ticks, the next wait returns at once, once, and the ticks after it fall back on the
// original period grid.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "tessel/server/async/cancel.h"

namespace tessel::async {

class TimerService;

class TimerHandle {
 public:
  TimerHandle() = default;
  // Stops the callback from running. True when it had not started; false when it has run, is
  // running or was cancelled before. Dropping a handle does not cancel its timer.
  bool cancel();
  // True while the callback has neither run nor been cancelled.
  bool pending() const;

 private:
  friend class TimerService;
  struct Shared;
  TimerHandle(std::shared_ptr<Shared> service, uint64_t id) : service_(std::move(service)), id_(id) {}
  std::shared_ptr<Shared> service_;
  uint64_t id_ = 0;
};

class TimerService {
 public:
  explicit TimerService(const Clock& clock = system_clock());
  // Ends the thread; timers still pending never run.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  TimerHandle schedule_at(TimePoint when, std::function<void()> callback);
  TimerHandle schedule_after(Duration delay, std::function<void()> callback);
  const Clock& clock() const { return clock_; }

 private:
  void run();
  const Clock& clock_;
  std::shared_ptr<TimerHandle::Shared> shared_;
  std::thread thread_;
};

class Ticker {
 public:
  // The first tick is at once; later ones every `period` after it.
  explicit Ticker(Duration period, const Clock& clock = system_clock());
  // Waits for the next tick; false when `cancel` was cancelled first.
  bool tick(const std::optional<common::CancelFlag>& cancel = std::nullopt);
  Duration period() const { return period_; }

 private:
  const Clock& clock_;
  Duration period_;
  TimePoint start_;
  TimePoint next_;
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace tessel::async
