#pragma once
// The "punch" thread: one thread that owns all punch state (the listener's sessions, every
// punched stream, the STUN bookkeeping), so none of it needs a lock. Calls posted to it run in
// order; timers are due on the continuous clock, which keeps counting while the machine sleeps,
// so a timer that fell due during a suspend runs at once on waking. Tests use testkit's
// ManualExecutor in its place and drive every tick on a fake clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"

namespace halyard {

class PunchThread final : public MainExecutor {
 public:
  explicit PunchThread(Clock& clock);
  // Stops the thread; calls and timers still waiting are dropped. Never from the thread itself.
  ~PunchThread() override;
  PunchThread(const PunchThread&) = delete;
  PunchThread& operator=(const PunchThread&) = delete;

  void post(std::function<void()> fn) override;
  common::CancelFlag postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) override;

 private:
  struct Timer {
    std::chrono::nanoseconds due;
    uint64_t order;
    common::CancelFlag flag;
    std::function<void()> fn;
  };
  void run();
  // Spins for a moment while nothing new is posted; true when something was.
  bool spinForWork(uint64_t seen, std::chrono::nanoseconds limit);

  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<Timer> timers_;  // a heap, earliest first
  uint64_t nextOrder_ = 0;
  bool waiting_ = false;  // the thread sleeps on wake_: only then does a post need a notify
  // Posts so far, read without the lock while the thread spins before it sleeps: a stream's
  // datagrams come microseconds apart, and waking a sleeping thread costs more than that.
  std::atomic<uint64_t> posted_{0};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halyard
