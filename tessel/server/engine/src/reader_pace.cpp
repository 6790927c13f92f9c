/*
 * Sends generated items into a bounded channel and caps the total time a run may spend waiting for
 * its reader to make room.
 */
#include "tessel/server/engine/reader_pace.h"

#include <algorithm>
#include <string>

namespace tessel::server::engine {

async::SendStatus ReaderPace::send(TokenSender& sender, GenerationItem item, const common::CancelFlag* cancel) {
  // Only this producer adds items, so a channel with room now has room for this one.
  const bool full = sender.full();
  // All waits on a full channel draw on one allowance: after 70% of the limit is used, the next
  // wait gets 30%. The clamp covers a wait that overran.
  async::Wait wait = full ? async::Wait::after(std::max(kReaderStallLimit - waited_, std::chrono::nanoseconds(0)))
                          : async::Wait::forever();
  if (cancel != nullptr) wait = wait.or_cancelled(*cancel);
  const auto start = std::chrono::steady_clock::now();
  const async::SendStatus sent = sender.send(std::move(item), wait);
  // Only sends that found the channel full are charged.
  if (full) waited_ += std::chrono::steady_clock::now() - start;
  return sent;
}

Error ReaderPace::stalled_error() {
  return Error::other("generation cancelled: the client stopped reading its stream (" +
                      std::to_string(kTokenChannelCapacity) + " items waited for room " +
                      std::to_string(kReaderStallLimit.count()) + " ms in all)");
}

}  // namespace tessel::server::engine
