/*
 * Implements a queue shared by all copies of a stream, with one mutex and one condition variable.
 * yield() appends and wakes readers, next() waits and takes from the front, and finish() and
 * stopListening() end the waiting in different ways: the first leaves buffered events to be read,
 * the second drops them.
 */
#include "halyard/tools/agent_types/agent_event_stream.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace halyard {

struct AgentEventStream::State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<AgentEvent> buffered;
  bool finished = false;
  common::CancelFlag listenerGone;
};

AgentEventStream::AgentEventStream() : state_(std::make_shared<State>()) {}

void AgentEventStream::yield(AgentEvent event) const {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the lock, so no event can slip in after finish() or after stopListening() has
    // cleared the buffer.
    if (state_->finished || state_->listenerGone.cancelled()) return;
    state_->buffered.push_back(std::move(event));
  }
  state_->arrived.notify_all();
}

void AgentEventStream::finish() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
  }
  state_->arrived.notify_all();
}

std::optional<AgentEvent> AgentEventStream::next(const common::CancelFlag* cancel) const {
  std::unique_lock lock(state_->mutex);
  // A loop, because a wait can wake with nothing to read. The buffer is tested before the end
  // flags, so events yielded before finish() are still delivered.
  while (state_->buffered.empty()) {
    if (state_->finished || state_->listenerGone.cancelled()) return std::nullopt;
    if (cancel != nullptr && cancel->cancelled()) return std::nullopt;
    // A cancel flag has no way to wake this wait, so it is looked at every few milliseconds.
    if (cancel != nullptr) state_->arrived.wait_for(lock, std::chrono::milliseconds(20));
    else state_->arrived.wait(lock);
  }
  AgentEvent event = std::move(state_->buffered.front());
  state_->buffered.pop_front();
  return event;
}

std::optional<AgentEvent> AgentEventStream::tryNext() const {
  std::lock_guard lock(state_->mutex);
  if (state_->buffered.empty()) return std::nullopt;
  AgentEvent event = std::move(state_->buffered.front());
  state_->buffered.pop_front();
  return event;
}

std::vector<AgentEvent> AgentEventStream::collect() const {
  std::vector<AgentEvent> events;
  while (auto event = next()) events.push_back(std::move(*event));
  return events;
}

void AgentEventStream::stopListening() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->buffered.clear();
    state_->listenerGone.cancel();
  }
  // Wakes a reader blocked in next() without a cancel flag, which would otherwise sleep on.
  state_->arrived.notify_all();
}

bool AgentEventStream::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

// The reference points into the shared state and stays valid only while some copy of the stream
// lives.
const common::CancelFlag& AgentEventStream::listenerGone() const { return state_->listenerGone; }

}  // namespace halyard
