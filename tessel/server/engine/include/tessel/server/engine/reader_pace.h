#pragma once
// How long a token stream's producer waits for its reader: a reader that keeps up never makes it
// wait; one that leaves the channel full may hold it for kReaderStallLimit in all, and then has
// stopped reading. The generation and the replay relay in front of it both send through one, so
// a client that holds its answer open without reading costs only its own stream.

#include <chrono>

#include "common/cancel_flag.h"
#include "tessel/server/engine/generator.h"

namespace tessel::server::engine {

class ReaderPace {
 public:
  // Sends the item, waiting for room only while the allowance lasts: Sent, Closed (nobody
  // reads), TimedOut (the allowance is spent: the reader has stopped; the item is dropped) or
  // Cancelled (by `cancel`). The sender's producer must be the only one adding items.
  async::SendStatus send(TokenSender& sender, GenerationItem item, const common::CancelFlag* cancel = nullptr);

  // The item a stream whose reader stopped ends with.
  static Error stalled_error();

 private:
  std::chrono::nanoseconds waited_{0};
};

}  // namespace tessel::server::engine
