#pragma once
// BoundedChannel: a queue of at most `capacity` items from any number of senders to one
// receiver. A full queue makes a blocking send wait (or try_send refuse); a receiver that is
// dropped or closed makes every send fail at once, so a producer learns that nobody listens
// any more (a client that went away ends its generation). When the last sender is gone, the
// receiver drains what is queued and then sees the end.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tessel/server/async/cancel.h"

namespace tessel::async {

enum class SendStatus { Sent, Full, Closed, TimedOut, Cancelled };
enum class ReceiveStatus { Value, Ended, TimedOut, Cancelled };

template <class T>
struct Received {
  ReceiveStatus status = ReceiveStatus::Ended;
  std::optional<T> value;  // present with Value
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable readable;  // an item arrived, or the last sender left
  std::condition_variable writable;  // room appeared, or the receiver left
  std::deque<T> queue;
  size_t capacity;
  size_t senders = 1;
  bool receiving = true;  // false once the receiver is dropped or closed
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item without waiting: Sent, Full, or Closed when nobody receives any more.
  // The item is dropped when it is not sent.
  SendStatus try_send(T item) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiving) return SendStatus::Closed;
    if (state_->queue.size() >= state_->capacity) return SendStatus::Full;
    state_->queue.push_back(std::move(item));
    state_->readable.notify_one();
    return SendStatus::Sent;
  }

  // Queues the item, waiting for room within `wait`: Sent, Closed (the receiver is gone,
  // also while waiting), TimedOut or Cancelled.
  SendStatus send(T item, const Wait& wait = Wait::forever()) {
    std::unique_lock lock(state_->mutex);
    auto status = wait.on(lock, state_->writable,
                          [&] { return !state_->receiving || state_->queue.size() < state_->capacity; });
    if (status == WaitStatus::TimedOut) return SendStatus::TimedOut;
    if (status == WaitStatus::Cancelled) return SendStatus::Cancelled;
    if (!state_->receiving) return SendStatus::Closed;
    state_->queue.push_back(std::move(item));
    state_->readable.notify_one();
    return SendStatus::Sent;
  }

  // Queues a stream's closing item even when the queue is full, without waiting: Sent, or
  // Closed when nobody receives any more. The queue may then hold a few items more than its
  // capacity (the closing ones), so a producer whose reader fell behind can end its stream with
  // the reason instead of waiting for room.
  SendStatus send_last(T item) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiving) return SendStatus::Closed;
    state_->queue.push_back(std::move(item));
    state_->readable.notify_one();
    return SendStatus::Sent;
  }

  // True while the queue holds its capacity: a send now would wait for the receiver.
  bool full() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size() >= state_->capacity;
  }

  // True once the receiver is dropped or closed.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiving;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // The state is let go after the lock: this may be its last owner, and the lock's mutex lives in it.
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->readable.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiving = false;
      dropped.swap(state_->queue);  // released outside the lock
      state_->writable.notify_all();
    }
  }

  // The next item, waiting within `wait`; Ended once every sender is gone (or the channel was
  // closed) and the queue is empty.
  Received<T> receive(const Wait& wait = Wait::forever()) {
    std::unique_lock lock(state_->mutex);
    auto status = wait.on(lock, state_->readable, [&] { return !state_->queue.empty() || ended_locked(); });
    if (status == WaitStatus::TimedOut) return {ReceiveStatus::TimedOut, std::nullopt};
    if (status == WaitStatus::Cancelled) return {ReceiveStatus::Cancelled, std::nullopt};
    if (state_->queue.empty()) return {ReceiveStatus::Ended, std::nullopt};
    return {ReceiveStatus::Value, take_locked()};
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    return take_locked();
  }

  // No further sends are accepted; what is queued can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiving = false;
    state_->writable.notify_all();
  }

  size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  bool ended_locked() const { return state_->senders == 0 || !state_->receiving; }
  T take_locked() {
    T item = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->writable.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` items (0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tessel::async
