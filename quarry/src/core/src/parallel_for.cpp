/*
 * Spreads indexed tasks over worker threads plus the calling thread. run() puts a Step on its own
 * stack, lists it in steps_, and joins in draining it; woken workers look for an open step and
 * drain it too. Indices come from one atomic counter, so no two threads get the same one. The
 * mutex guards the step list, the helper counts and the stop flag, but tasks run outside it.
 */
#include "quarry/core/parallel_for.h"

#include <algorithm>

namespace quarry {

ParallelFor::ParallelFor(size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { work_loop(); });
}

ParallelFor::~ParallelFor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ParallelFor::Step::drain() {
  // The counter may pass count, since each thread's last fetch finds nothing left.
  for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) (*task)(i);
}

ParallelFor::Step* ParallelFor::open_step() const {
  for (Step* step : steps_)
    if (step->next.load() < step->count) return step;
  return nullptr;
}

void ParallelFor::run(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  Step step;
  step.task = &task;
  step.count = count;
  {
    std::lock_guard lock(mutex_);
    steps_.push_back(&step);
  }
  wake_.notify_all();
  step.drain();
  // Every task has been handed out; once no worker is inside the step it may go.
  std::unique_lock lock(mutex_);
  // Unlisting before waiting keeps new helpers out, so helpers can only fall and the stack-held
  // step outlives its users.
  steps_.erase(std::find(steps_.begin(), steps_.end(), &step));
  finished_.wait(lock, [&] { return step.helpers == 0; });
}

void ParallelFor::work_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Step* step = nullptr;
    wake_.wait(lock, [&] { return stopping_ || (step = open_step()) != nullptr; });
    if (stopping_) return;
    ++step->helpers;
    lock.unlock();
    step->drain();
    lock.lock();
    if (--step->helpers == 0) finished_.notify_all();
  }
}

}  // namespace quarry
