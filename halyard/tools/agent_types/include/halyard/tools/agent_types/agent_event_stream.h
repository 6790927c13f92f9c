#pragma once
// The events of one turn, from the backend that produces them to the one listener that reads
// them: unbounded buffering, delivered in the order yielded, finished after the last one.
// Copies share one stream. The producer yields and finishes from any thread; the listener reads
// with next() on a worker (it blocks) or tryNext() anywhere. A listener that stops listening
// tells the producer through listenerGone(), which a backend ties to its turn's cancellation.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "halyard/transcript/agent_event.h"
#include "common/cancel_flag.h"

namespace halyard {

class AgentEventStream {
 public:
  AgentEventStream();

  // Producer side. After finish() (or once the listener has gone) events are dropped.
  void yield(AgentEvent event) const;
  void finish() const;

  // Listener side. The next event, waiting for one; nothing once the stream has finished and
  // every event has been read, or when `cancel` is cancelled first.
  std::optional<AgentEvent> next(const common::CancelFlag* cancel = nullptr) const;
  // The next event when one is buffered, without waiting.
  std::optional<AgentEvent> tryNext() const;
  // Every event up to the end of the stream (blocks until it finishes).
  std::vector<AgentEvent> collect() const;
  // The listener has gone: buffered events are dropped and listenerGone() is cancelled.
  void stopListening() const;

  bool finished() const;
  const common::CancelFlag& listenerGone() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halyard
