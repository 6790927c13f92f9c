#pragma once
// A counting semaphore whose waiters are served in arrival order, with waits bounded by a
// deadline or a cancel token, and a close that fails every waiting and later acquire (a queue
// being shut down). A Permit gives its unit back when it is dropped.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "common/result.h"
#include "tessel/server/async/cancel.h"

namespace tessel::async {

enum class AcquireError { Closed, TimedOut, Cancelled };

class Permit;

class Semaphore {
 public:
  explicit Semaphore(size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits within `wait` for a unit, behind every earlier waiter.
  common::Result<Permit, AcquireError> acquire(const Wait& wait = Wait::forever());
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
    std::deque<uint64_t> queue;  // tickets of the waiters, oldest first
  };
  std::shared_ptr<State> state_;
};

class Permit {
 public:
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  ~Permit() { release(); }
  // Gives the unit back now.
  void release();

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Semaphore::State> state_;
};

}  // namespace tessel::async
