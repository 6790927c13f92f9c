#include "halyard/phonelink/udp/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/fd.h"

namespace halyard {

// What the reader thread needs; shared with the thread so that a socket released on its own
// reader (from inside a handler) leaves the thread something valid to finish with.
struct UdpSocket::Reader {
  common::UniqueFd fd;
  std::atomic<bool> stopping{false};
  // Held while the handler runs, so that replacing the handler waits for a call in progress.
  std::mutex handlerMutex;
  std::shared_ptr<const DatagramHandler> handler;

  // One blocking receive per datagram: a reader that keeps up with its sender then makes one
  // system call per datagram, where waiting for readiness first would make three.
  void run() {
    std::array<char, kReceiveBuffer> buffer{};
    while (!stopping.load(std::memory_order_relaxed)) {
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      const ssize_t got =
          ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (stopping.load(std::memory_order_relaxed)) return;
      // Errors (a time-out, a queued ICMP report) are consumed by the read; go on.
      if (got <= 0 || from.sin_family != AF_INET) continue;
      std::array<char, INET_ADDRSTRLEN> host{};
      ::inet_ntop(AF_INET, &from.sin_addr, host.data(), host.size());
      std::lock_guard lock(handlerMutex);
      // A local reference: the handler may replace itself (or release the socket) while it runs.
      const auto handle = handler;
      if (handle && *handle)
        (*handle)(std::string_view(buffer.data(), static_cast<size_t>(got)),
                  PeerEndpoint{host.data(), ntohs(from.sin_port)});
    }
  }
};

PairingResult<std::shared_ptr<UdpSocket>> UdpSocket::open() {
  auto reader = std::make_shared<Reader>();
  reader->fd = common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!reader->fd) return common::fail(PairingError::network("socket() failed"));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(reader->fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    const int error = errno;
    return common::fail(PairingError::network("bind() failed: errno " + std::to_string(error)));
  }
  // Stopping shuts the socket down, which wakes a blocked receive on Linux; the time-out only
  // bounds the wait should that ever not happen.
  const timeval timeout{1, 0};
  ::setsockopt(reader->fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(reader)));
}

UdpSocket::UdpSocket(std::shared_ptr<Reader> reader) : reader_(std::move(reader)) {
  thread_ = std::thread([reader = reader_] {
    ::pthread_setname_np(::pthread_self(), "punch-udp");
    reader->run();
  });
}

UdpSocket::~UdpSocket() {
  reader_->stopping.store(true);
  ::shutdown(reader_->fd.get(), SHUT_RDWR);
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void UdpSocket::send(std::string_view bytes, const PeerEndpoint& to) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(to.port);
  if (::inet_pton(AF_INET, to.host.c_str(), &address.sin_addr) != 1) return;
  [[maybe_unused]] const ssize_t sent = ::sendto(reader_->fd.get(), bytes.data(), bytes.size(), 0,
                                                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void UdpSocket::setOnDatagram(DatagramHandler handler) {
  auto shared = handler ? std::make_shared<const DatagramHandler>(std::move(handler)) : nullptr;
  // On the reader thread this runs inside the handler, which holds the lock already.
  if (std::this_thread::get_id() == thread_.get_id()) {
    reader_->handler = std::move(shared);
    return;
  }
  std::lock_guard lock(reader_->handlerMutex);
  reader_->handler = std::move(shared);
}

uint16_t UdpSocket::localPort() const {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(reader_->fd.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
  return ntohs(bound.sin_port);
}

}  // namespace halyard
