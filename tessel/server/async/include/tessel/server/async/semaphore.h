#pragma once
// A counting semaphore whose waiters are served in arrival order, with waits bounded by a
// deadline or a cancel token, and a close that fails every waiting and later acquire (a queue
// being shut down). A Permit gives its unit back when it is dropped.
//
// A waiter may go ahead: it is served before every standard waiter (ahead waiters among
// themselves in arrival order), and when no unit is free it asks a holder to give its unit
// back. Only a holder that offered a yield flag when it acquired can be asked; asking cancels
// that flag, and the holder gives the unit back by dropping its permit once it has stopped.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "common/result.h"
#include "tessel/server/async/cancel.h"

namespace tessel::async {

enum class AcquireError { Closed, TimedOut, Cancelled };

class Permit;

struct Queueing {
  bool ahead = false;
  // Cancelled when an ahead waiter needs this unit (never for an ahead waiter's own unit).
  std::optional<common::CancelFlag> yield;
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits within `wait` for a unit, behind every earlier waiter (every earlier ahead waiter
  // when `queueing.ahead`).
  common::Result<Permit, AcquireError> acquire(const Wait& wait = Wait::forever(), const Queueing& queueing = {});
  // A unit now, when one is free and nobody waits for it.
  std::optional<Permit> try_acquire();
  void add_permits(size_t count);
  // Fails every waiting and later acquire with Closed; permits already out stay valid.
  void close();

  size_t available() const;
  size_t waiting() const;
  bool is_closed() const;

 private:
  friend class Permit;

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    size_t available = 0;
    bool closed = false;
    uint64_t next_ticket = 0;
    struct Waiter {
      uint64_t ticket = 0;
      bool ahead = false;
    };
    std::deque<Waiter> queue;  // the ahead waiters first, each kind oldest first
    uint64_t next_holder = 1;
    std::map<uint64_t, common::CancelFlag> yielding;  // by holder: the units that may be asked back
  };
  std::shared_ptr<State> state_;
};

class Permit {
 public:
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)), holder_(std::exchange(other.holder_, 0)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  ~Permit() { release(); }
  // Gives the unit back now.
  void release();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<Semaphore::State> state, uint64_t holder) : state_(std::move(state)), holder_(holder) {}
  std::shared_ptr<Semaphore::State> state_;
  uint64_t holder_ = 0;  // its entry in `yielding`; 0: none
};

}  // namespace tessel::async
