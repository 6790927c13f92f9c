#pragma once
// The hand-over of received datagrams from the punch socket's reader thread to the punch
// thread. The reader only copies a datagram in (or drops it when the inbox is full); the punch
// thread takes everything at once and authenticates it there. Anyone can send datagrams faster
// than they can be authenticated, so the inbox is bounded in count and bytes: under a flood the
// excess is dropped at the door and memory stays flat. Thread-safe.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "halyard/phonelink/udp/peer_endpoint.h"

namespace halyard {

class DatagramInbox {
 public:
  static constexpr size_t kMostDatagrams = 2048;
  static constexpr size_t kMostBytes = 4 * 1024 * 1024;

  struct Datagram {
    std::string bytes;
    PeerEndpoint sender;
  };

  explicit DatagramInbox(size_t mostDatagrams = kMostDatagrams, size_t mostBytes = kMostBytes)
      : mostDatagrams_(mostDatagrams), mostBytes_(mostBytes) {}

  // Keeps a copy unless the inbox is full. True when the inbox was empty before: the caller then
  // schedules one takeAll() (later pushes join the same batch until it is taken).
  bool push(std::string_view bytes, const PeerEndpoint& sender);
  std::deque<Datagram> takeAll();
  // Datagrams dropped so far for want of room.
  size_t dropped() const;

 private:
  mutable std::mutex mutex_;
  size_t mostDatagrams_;
  size_t mostBytes_;
  std::deque<Datagram> queue_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
};

}  // namespace halyard
