/*
 * Keeps the queue and its byte count in step under one mutex.
 */
#include "halyard/phonelink/listener/datagram_inbox.h"

#include <utility>

namespace halyard {

bool DatagramInbox::push(std::string_view bytes, const PeerEndpoint& sender) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= mostDatagrams_ || bytes_ + bytes.size() > mostBytes_) {
    // A drop also returns false, so it schedules no drain.
    ++dropped_;
    return false;
  }
  const bool wasEmpty = queue_.empty();
  queue_.push_back({std::string(bytes), sender});
  bytes_ += bytes.size();
  return wasEmpty;
}

std::deque<DatagramInbox::Datagram> DatagramInbox::takeAll() {
  std::lock_guard lock(mutex_);
  bytes_ = 0;
  // Left empty, so the next datagram kept returns true and schedules a new drain.
  return std::exchange(queue_, {});
}

size_t DatagramInbox::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace halyard
