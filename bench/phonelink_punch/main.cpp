// The punched path on loopback: a clean stream from the test phone to this machine's side, a
// raw blast of 1,149-byte datagrams between the same two sockets, the stream through a relay
// that loses nothing and one that loses 2 % of the datagrams each way, forged datagrams rejected by the packet check behind
// the punch socket's reader, and a bare recvfrom loop receiving the same blast.
// Prints: phonelink punch stream_mb_per_s=… raw_udp_mb_per_s=… relayed_mb_per_s=… lossy2_mb_per_s=… reject_per_s=…
//         raw_recv_per_s=…

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "punched_pair.h"
#include "testkit/udp_relay.h"

namespace {

using halyard::PeerEndpoint;
using halyard::UdpSocket;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kDatagram = 1149;
constexpr size_t kPiece = 64 * 1024;

halyard::crypto::Key32 benchKey() {
  halyard::crypto::Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 3 + 1);
  return key;
}

std::shared_ptr<UdpSocket> openSocket() {
  auto socket = UdpSocket::open();
  if (!socket.ok()) {
    std::fprintf(stderr, "%s\n", socket.error().description().c_str());
    std::exit(1);
  }
  return *socket;
}

// Counts what a receiver got and when the first and last of it came.
struct Arrivals {
  std::mutex mutex;
  size_t count = 0;
  size_t bytes = 0;
  SteadyClock::time_point first{};
  SteadyClock::time_point last{};

  void record(size_t size) {
    const auto now = SteadyClock::now();
    std::lock_guard lock(mutex);
    if (count++ == 0) first = now;
    last = now;
    bytes += size;
  }
  double seconds() {
    std::lock_guard lock(mutex);
    return std::chrono::duration<double>(last - first).count();
  }
};

// Sends `count` copies of `datagram` as fast as the socket takes them, then lets the receiver
// finish what is queued.
void blast(UdpSocket& from, const PeerEndpoint& to, const std::string& datagram, size_t count) {
  for (size_t i = 0; i < count; ++i) from.send(datagram, to);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

double rawUdpMbPerS(const std::shared_ptr<UdpSocket>& a, const std::shared_ptr<UdpSocket>& b) {
  Arrivals arrivals;
  b->setOnDatagram([&](std::string_view bytes, const PeerEndpoint&) { arrivals.record(bytes.size()); });
  blast(*a, {"127.0.0.1", b->localPort()}, std::string(kDatagram, 'r'), 100000);
  b->setOnDatagram(nullptr);
  return static_cast<double>(arrivals.bytes) / 1e6 / arrivals.seconds();
}

// Bytes from the phone to this machine's side over a fresh session; the rate in MB/s, or -1 when
// the bytes did not arrive intact.
double streamMbPerS(halyard::Clock& clock, const std::shared_ptr<UdpSocket>& macSocket,
                    const std::shared_ptr<UdpSocket>& phoneSocket, uint16_t sendTo, uint64_t session, size_t size) {
  std::string payload(size, '\0');
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 131 + (i >> 11));
  halyard::punch_test::TestListener mac(benchKey(), clock, macSocket);
  halyard::punch_test::StreamEnd macEnd;
  std::mutex streamsMutex;
  std::vector<std::shared_ptr<halyard::PunchTransport>> streams;
  macEnd.reserve(size);
  mac.onStream = [&](std::shared_ptr<halyard::PunchTransport> stream) {
    macEnd.attach(*stream);
    std::lock_guard lock(streamsMutex);
    streams.push_back(std::move(stream));
  };
  halyard::punch_test::StreamEnd phoneEnd;
  halyard::punch_test::TestPhone phone(benchKey(), clock, {"127.0.0.1", sendTo}, session, &phoneEnd, phoneSocket);
  while (!phone.opened()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = SteadyClock::now();
  // In pieces, as a connection writes its lines.
  for (size_t at = 0; at < size; at += kPiece) phone.stream().send(std::string_view(payload).substr(at, kPiece));
  if (!macEnd.waitForBytes(size, std::chrono::seconds(300))) return -1;
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (macEnd.received() != payload) return -1;
  phone.stream().close();
  macEnd.waitForClose(std::chrono::seconds(10));
  macSocket->setOnDatagram(nullptr);
  phoneSocket->setOnDatagram(nullptr);
  return static_cast<double>(size) / 1e6 / seconds;
}

double rejectPerS() {
  auto sender = openSocket();
  auto receiver = openSocket();
  const auto key = benchKey();
  halyard::crypto::HmacSha256 tagger(halyard::crypto::view(key));  // used on the reader thread only
  std::string forged(kDatagram, '\0');
  for (size_t i = 0; i < forged.size(); ++i) forged[i] = static_cast<char>(i * 7 + 3);
  Arrivals arrivals;
  std::atomic<size_t> accepted{0};
  receiver->setOnDatagram([&](std::string_view bytes, const PeerEndpoint&) {
    if (halyard::PunchPacket::decode(bytes, tagger, halyard::DeviceRole::phone)) ++accepted;
    arrivals.record(bytes.size());
  });
  blast(*sender, {"127.0.0.1", receiver->localPort()}, forged, 100000);
  receiver->setOnDatagram(nullptr);
  if (accepted != 0) return -1;
  return static_cast<double>(arrivals.count) / arrivals.seconds();
}

double rawRecvPerS() {
  auto sender = openSocket();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  timeval timeout{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Arrivals arrivals;
  std::thread reader([&] {
    char buffer[UdpSocket::kReceiveBuffer];
    for (;;) {
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (got < 0) {
        if (arrivals.count > 0) return;
        continue;
      }
      arrivals.record(static_cast<size_t>(got));
    }
  });
  blast(*sender, {"127.0.0.1", ntohs(address.sin_port)}, std::string(kDatagram, 'f'), 100000);
  reader.join();
  ::close(fd);
  return static_cast<double>(arrivals.count) / arrivals.seconds();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  halyard::SystemClock clock;
  auto macSocket = openSocket();
  auto phoneSocket = openSocket();
  // "stream": the clean stream alone, for profiling.
  if (argc > 1 && std::string(argv[1]) == "stream") {
    std::printf("phonelink punch stream_mb_per_s=%.1f\n",
                streamMbPerS(clock, macSocket, phoneSocket, macSocket->localPort(), 1, 32u << 20));
    return 0;
  }

  // Each pair to be compared runs in turns, three rounds, and the medians are printed: the
  // machine is shared, and a burst of other work should not land on one side only.
  constexpr int kRounds = 3;
  std::vector<double> raw, stream, reject, recv;
  for (int round = 0; round < kRounds; ++round) {
    raw.push_back(rawUdpMbPerS(phoneSocket, macSocket));
    stream.push_back(streamMbPerS(clock, macSocket, phoneSocket, macSocket->localPort(), 1 + round, 16u << 20));
    reject.push_back(rejectPerS());
    recv.push_back(rawRecvPerS());
  }
  double lossy = -1, relayed = -1;
  {
    testkit::UdpRelay relay(macSocket->localPort(), {.drop = 0.0, .seed = 2});
    relayed = streamMbPerS(clock, macSocket, phoneSocket, relay.port(), 99, 2u << 20);
  }
  {
    testkit::UdpRelay relay(macSocket->localPort(), {.drop = 0.02, .seed = 2});
    lossy = streamMbPerS(clock, macSocket, phoneSocket, relay.port(), 100, 2u << 20);
  }
  const auto damaged = [](const std::vector<double>& values) {
    return std::any_of(values.begin(), values.end(), [](double v) { return v < 0; });
  };
  if (damaged(stream) || damaged(reject) || lossy < 0 || relayed < 0) {
    std::fprintf(stderr, "a stream arrived damaged or a forged datagram was accepted\n");
    return 1;
  }
  std::printf("phonelink punch stream_mb_per_s=%.1f raw_udp_mb_per_s=%.1f relayed_mb_per_s=%.2f lossy2_mb_per_s=%.2f "
              "reject_per_s=%.0f raw_recv_per_s=%.0f\n",
              median(stream), median(raw), relayed, lossy, median(reject), median(recv));
  return 0;
}
