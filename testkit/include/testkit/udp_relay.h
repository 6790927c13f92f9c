#pragma once
// A UDP relay on 127.0.0.1 that spoils traffic on a seeded schedule: it sits between a client
// and a server, forwarding each datagram after deciding (from the seed and the datagram's
// number in its direction) whether to drop it, send it twice, or hold it back and send it after
// the next one. The server sees the relay as its client. For tests of protocols over lossy
// paths; plain sockets, no network beyond loopback.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace testkit {

class UdpRelay {
 public:
  struct Schedule {
    double drop = 0;       // chance that a datagram is lost
    double duplicate = 0;  // chance that a forwarded datagram goes twice
    double reorder = 0;    // chance that a forwarded datagram is held until the next one passes
    uint32_t seed = 1;
  };
  struct Counts {
    size_t forwarded = 0;
    size_t dropped = 0;
    size_t duplicated = 0;
    size_t reordered = 0;
  };

  // Forwards to and from the server on 127.0.0.1:serverPort; the client is whoever else sends.
  UdpRelay(uint16_t serverPort, Schedule schedule);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Where the client sends (127.0.0.1).
  uint16_t port() const { return port_; }
  // Replaces the schedule for the datagrams that follow (numbering and seeds continue).
  void setSchedule(Schedule schedule);
  Counts counts() const;

 private:
  struct Direction;
  void run();

  int fd_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  uint16_t serverPort_;
  mutable std::mutex mutex_;
  Schedule schedule_;
  Counts counts_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace testkit
