#pragma once
// The channel between the watcher's event thread and the watch loop: empty messages of two
// kinds (something changed below the source root; the pause file changed), counted rather than
// queued, since a pass rescans everything anyway.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quarry::watch {

enum class Wake { Change, Pause, Timeout, Closed };

class ChangeQueue {
 public:
  void push_change();
  void push_pause();
  // No more messages; waiters wake with Closed.
  void close();
  bool closed() const;
  // Whether a change waits to be taken (nothing is taken).
  bool change_waiting() const;
  // When the last change arrived.
  std::chrono::steady_clock::time_point last_change() const;

  // Waits for a change until the deadline and takes every change message waiting.
  Wake wait_change(std::chrono::steady_clock::time_point deadline);
  // Waits for a change or a pause-file message until the deadline. A change is left waiting
  // for wait_change; pause messages are taken.
  Wake wait_change_or_pause(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t changes_ = 0;
  std::chrono::steady_clock::time_point last_change_{};
  uint64_t pauses_ = 0;
  bool closed_ = false;
};

// After a first change: waits until `quiet` has passed since the last change (each change
// starts the wait again; time that passed while a pass ran counts). Closed when the queue
// closes meanwhile.
Wake settle(ChangeQueue& queue, std::chrono::milliseconds quiet);

}  // namespace quarry::watch
