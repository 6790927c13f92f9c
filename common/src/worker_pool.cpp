/*
 * Runs submitted jobs on threads that are started on demand, up to a limit, and that end after
 * being idle for a set time. submit queues a job and either wakes a waiting thread or starts a new
 * one; worker_loop takes jobs in order until it times out or the pool stops. One mutex guards the
 * queue, the thread list and the counts. Threads hold the shared state themselves, so it can
 * outlive the pool object.
 */
#include "common/worker_pool.h"

#include <algorithm>

namespace common {

struct WorkerPool::State {
  State(size_t max_threads, std::chrono::milliseconds idle_limit)
      : max_threads(std::max<size_t>(1, max_threads)), idle_limit(idle_limit) {}

  static void worker_loop(const std::shared_ptr<State>& self);

  const size_t max_threads;
  // Zero or less means that idle threads wait without a limit.
  const std::chrono::milliseconds idle_limit;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;  // joined at shutdown; ended threads are joined as they leave
  // Ids of threads that timed out but still sit in the thread list, to be joined by a later
  // submit.
  std::vector<std::thread::id> finished;
  size_t alive = 0;
  size_t idle = 0;
  bool stopping = false;
};

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>(max_threads, idle_limit)) {}

WorkerPool::~WorkerPool() { shutdown(); }

size_t WorkerPool::max_threads() const { return state_->max_threads; }

bool WorkerPool::submit(std::function<void()> job) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) return false;
  s.jobs.push_back(std::move(job));
  // The new job is already in the queue, hence the minus one. A woken thread counts as idle until
  // it has the lock again, so idle alone would mislead: with one idle thread and one earlier job
  // still queued, 1 > 1 fails and another thread is started.
  if (s.idle > s.jobs.size() - 1) {
    s.wake.notify_one();
    return true;
  }
  if (s.alive < s.max_threads) {
    // Threads that ended on their idle limit are joined here, so the list stays short.
    for (auto id : s.finished) {
      auto it = std::find_if(s.threads.begin(), s.threads.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it != s.threads.end()) {
        it->join();
        s.threads.erase(it);
      }
    }
    s.finished.clear();
    ++s.alive;
    s.threads.emplace_back([state = state_] { State::worker_loop(state); });
  } else {
    s.wake.notify_one();
  }
  return true;
}

void WorkerPool::State::worker_loop(const std::shared_ptr<State>& self) {
  State& s = *self;
  std::unique_lock lock(s.mutex);
  while (true) {
    if (!s.jobs.empty()) {
      auto job = std::move(s.jobs.front());
      s.jobs.pop_front();
      // Jobs run without the lock, so they can submit more work and other threads can take jobs
      // meanwhile.
      lock.unlock();
      job();
      job = nullptr;  // whatever the job holds is released before the thread waits again
      lock.lock();
      continue;
    }
    // Reached only with an empty queue, so jobs accepted before shutdown are still run.
    if (s.stopping) break;
    ++s.idle;
    bool woken = true;
    if (s.idle_limit.count() > 0) {
      woken = s.wake.wait_for(lock, s.idle_limit, [&] { return !s.jobs.empty() || s.stopping; });
    } else {
      s.wake.wait(lock, [&] { return !s.jobs.empty() || s.stopping; });
    }
    --s.idle;
    if (!woken) break;
  }
  --s.alive;
  if (!s.stopping) s.finished.push_back(std::this_thread::get_id());
}

void WorkerPool::shutdown() {
  State& s = *state_;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // The list is taken out under the lock but joined after it is released, since each worker
    // needs the mutex to finish. A later call finds an empty list and joins nothing twice.
    threads.swap(s.threads);
    s.finished.clear();
  }
  s.wake.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a job that shuts its own pool down cannot join itself; its loop keeps the state
    } else {
      t.join();
    }
  }
}

size_t WorkerPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->alive;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

}  // namespace common
