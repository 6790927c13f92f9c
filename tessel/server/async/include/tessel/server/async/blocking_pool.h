#pragma once
// Work that blocks a thread (template rendering, model loads, database writes, a handler run
// under a deadline) goes to the blocking pool: up to `max_threads` threads, started on demand
// and ended after a while idle. spawn() gives a JoinHandle to wait for the result within a
// deadline; a failure thrown by the work is thrown again by get().

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/worker_pool.h"
#include "tessel/server/async/cancel.h"

namespace tessel::async {

inline constexpr size_t kBlockingThreads = 128;

template <class T>
class JoinHandle {
 public:
  // Waits within `wait` for the work to end; true when it has.
  bool wait(const Wait& wait = Wait::forever()) const {
    std::unique_lock lock(state_->mutex);
    return wait.on(lock, state_->done_cv, [&] { return state_->done; }) == WaitStatus::Ready;
  }
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  // The result, after waiting for it; throws what the work threw.
  T get() {
    wait();
    std::lock_guard lock(state_->mutex);
    if (state_->failure) std::rethrow_exception(state_->failure);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  friend class BlockingPool;
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  explicit JoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = kBlockingThreads,
                        std::chrono::milliseconds idle_limit = std::chrono::seconds(10))
      : workers_(max_threads, idle_limit) {}

  template <class F>
  auto spawn(F&& work) -> JoinHandle<std::invoke_result_t<std::decay_t<F>>> {
    using T = std::invoke_result_t<std::decay_t<F>>;
    auto state = std::make_shared<typename JoinHandle<T>::State>();
    workers_.submit([state, work = std::forward<F>(work)]() mutable {
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<T>) {
          work();
          std::lock_guard lock(state->mutex);
          state->value = true;
        } else {
          auto value = work();
          std::lock_guard lock(state->mutex);
          state->value.emplace(std::move(value));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(state->mutex);
      state->failure = failure;
      state->done = true;
      state->done_cv.notify_all();
    });
    return JoinHandle<T>(std::move(state));
  }

  size_t threads() const { return workers_.thread_count(); }

 private:
  common::WorkerPool workers_;
};

}  // namespace tessel::async
