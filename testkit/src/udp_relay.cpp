/*
 * Relays UDP datagrams between a client and a loopback server while dropping, duplicating and
 * reordering them by seeded chance. One socket faces both sides, and the source address tells the
 * direction. A single thread runs the loop; the mutex lets other threads change the schedule or
 * read the counts meanwhile. An eventfd wakes the loop for shutdown, at which point datagrams
 * still held back are discarded.
 */
#include "testkit/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace testkit {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

// One direction's schedule state: its own random stream and the datagram held back, if any.
struct UdpRelay::Direction {
  // Separate streams keep one direction's outcomes independent of how traffic interleaves with the
  // other.
  std::mt19937 random;
  std::optional<std::string> held;
};

UdpRelay::UdpRelay(uint16_t serverPort, Schedule schedule) : serverPort_(serverPort), schedule_(schedule) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in any = loopback(0);
  if (fd_ < 0 || wake_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    throw std::runtime_error("the UDP relay could not open its socket");
  socklen_t size = sizeof any;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &size);
  port_ = ntohs(any.sin_port);
  thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
  stopping_ = true;
  const uint64_t one = 1;
  // The flag alone is not enough: poll may be waiting without a time limit, and this write ends
  // that wait.
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(wake_);
}

void UdpRelay::setSchedule(Schedule schedule) {
  std::lock_guard lock(mutex_);
  schedule_ = schedule;
}

UdpRelay::Counts UdpRelay::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void UdpRelay::run() {
  const sockaddr_in server = loopback(serverPort_);
  std::optional<sockaddr_in> client;
  // The seed is taken once at the start, so a later setSchedule changes the rates but not the
  // random streams.
  Direction toServer{std::mt19937(schedule_.seed), {}};
  Direction toClient{std::mt19937(schedule_.seed ^ 0x9e3779b9u), {}};
  std::array<char, 65536> buffer{};
  const auto sendTo = [this](const std::string& bytes, const sockaddr_in& to) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  while (!stopping_) {
    std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wake_, POLLIN, 0}}};
    // A held datagram waits for the next one, but not for ever: a quiet path releases it.
    const bool holding = toServer.held || toClient.held;
    // Waits 20 ms while something is held and indefinitely otherwise; a timeout means the path
    // went quiet.
    if (::poll(fds.data(), fds.size(), holding ? 20 : -1) == 0) {
      // The exchange empties the slot as it sends, so a datagram is released once.
      if (toServer.held) sendTo(*std::exchange(toServer.held, std::nullopt), server);
      if (toClient.held && client) sendTo(*std::exchange(toClient.held, std::nullopt), *client);
      continue;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0) continue;
    const bool fromServer = from.sin_port == server.sin_port && from.sin_addr.s_addr == server.sin_addr.s_addr;
    // Any sender other than the server becomes the client, so replies go to the latest one.
    if (!fromServer) client = from;
    // Before a client is known there is nowhere to send this, and it is not counted.
    if (fromServer && !client) continue;
    Direction& direction = fromServer ? toClient : toServer;
    const sockaddr_in to = fromServer ? *client : server;
    std::string bytes(buffer.data(), static_cast<size_t>(got));

    Schedule schedule;
    {
      std::lock_guard lock(mutex_);
      schedule = schedule_;
    }
    std::uniform_real_distribution<double> chance(0, 1);
    // All three chances are drawn before any is acted on, so every datagram uses up the same share
    // of its stream, and changed rates do not shift later draws.
    const bool drop = chance(direction.random) < schedule.drop;
    const bool duplicate = chance(direction.random) < schedule.duplicate;
    const bool hold = chance(direction.random) < schedule.reorder;
    std::lock_guard lock(mutex_);
    if (drop) {
      ++counts_.dropped;
      continue;
    }
    ++counts_.forwarded;
    // Each direction holds one datagram at most. While the slot is taken, another hold has no
    // effect and the datagram is sent at once. A held one counts as forwarded already and skips
    // duplication.
    if (hold && !direction.held) {
      ++counts_.reordered;
      direction.held = std::move(bytes);
      continue;
    }
    sendTo(bytes, to);
    if (duplicate) {
      ++counts_.duplicated;
      sendTo(bytes, to);
    }
    // The held datagram goes after the newer one: with A held, B arriving yields B, A, or B, B, A
    // when B is duplicated.
    if (direction.held) sendTo(*std::exchange(direction.held, std::nullopt), to);
  }
}

}  // namespace testkit
