// The punch listener under a flood, while it runs as in the app, on its own punch thread, for
// ten seconds (another length with the first argument, in seconds). "forged" (the default):
// three threads send random 1,149-byte datagrams at its socket as fast as they can.
// "replayed-probe" (the second argument): one probe ping the phone really sent, recorded and
// sent again as fast as possible from two ports in turn. Prints the process's resident memory
// before, at its peak and after, the datagrams sent, the pongs the flood earned and the bytes
// the listener logged meanwhile:
//   phonelink flood kind=… seconds=… sent=… pongs=… rss_before_mib=… rss_peak_mib=… rss_after_mib=… log_bytes=…

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/proc_memory.h"
#include "halyard/phonelink/rendezvous/fake_peer_cloud.h"
#include "halyard/phonelink/listener/punch_listener.h"
#include "halyard/phonelink/punch/punch_packet.h"
#include "halyard/phonelink/rendezvous/pairing_session.h"
#include "testkit/halyard/pairing_home.h"
#include "halyard/phonelink/punch/punch_thread.h"

namespace {

double mib(std::string_view field) {
  std::ifstream file("/proc/self/status");
  std::stringstream text;
  text << file.rdbuf();
  const auto bytes = common::proc_kib_field(text.str(), field);
  return bytes ? static_cast<double>(*bytes) / (1024.0 * 1024.0) : -1;
}

// Counts the bytes of every line logged, and writes none.
class CountingLog final : public common::LogSubscriber {
 public:
  std::optional<common::LogLevel> max_level() const override { return common::LogLevel::Info; }
  bool enabled(common::LogLevel level, std::string_view) const override { return level >= common::LogLevel::Info; }
  void emit(const common::LogEvent& event) override { bytes += common::format_log_line(event).size() + 1; }
  std::atomic<size_t> bytes{0};
};

}  // namespace

int main(int argc, char** argv) {
  using namespace halyard;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string kind = argc > 2 ? argv[2] : "forged";
  if (kind != "forged" && kind != "replayed-probe") {
    std::fprintf(stderr, "usage: phonelink_flood_bench [seconds] [forged|replayed-probe]\n");
    return 2;
  }
  auto log = std::make_shared<CountingLog>();
  common::install_log_subscriber(log);

  testkit::PairingHome home;
  const auto channelKey = home.pairNewPhone("pocket");
  PairingStore& store = home.store;
  DeviceIdentity& identity = home.identity;
  EventBus& bus = home.bus;
  FakePeerCloud records;
  PairingCloud cloud{records};
  SystemClock clock;
  PunchThread punch{clock};
  PunchThread main{clock};
  ThreadWorkers workers{2};
  CandidatePublisher publisher{identity, clock, "bench"};
  auto listener = PunchListener::create({store, bus, cloud, publisher, punch, main, workers, clock, {}, resolveIPv4,
                                         [] { return std::vector<std::string>{"127.0.0.1"}; }});
  listener->start();
  uint16_t port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::atomic<uint16_t> seen{0};
    std::atomic<bool> done{false};
    punch.post([&] {
      seen = listener->localPort();
      done = true;
    });
    while (!done) std::this_thread::yield();
    port = seen;
  }
  if (port == 0) {
    std::fprintf(stderr, "the punch listener did not start\n");
    return 1;
  }
  const double before = mib("VmRSS");
  const size_t logBefore = log->bytes;

  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::atomic<size_t> pongs{0};
  std::vector<std::thread> senders;
  if (kind == "replayed-probe") {
    // One ping the phone stamped a moment ago.
    const double stamp = referenceSeconds(clock.wallNow());
    const std::string recorded =
        PunchPacket{PunchPacket::Kind::ping, 0, 0, 0, PunchPacket::timePayload(stamp)}.encode(channelKey,
                                                                                               DeviceRole::phone);
    senders.emplace_back([&, recorded] {
      std::shared_ptr<UdpSocket> ports[2] = {UdpSocket::open().value(), UdpSocket::open().value()};
      for (auto& socket : ports) socket->setOnDatagram([&](std::string_view, const PeerEndpoint&) { ++pongs; });
      const PeerEndpoint to{"127.0.0.1", port};
      for (size_t i = 0; !stop; ++i) {
        ports[i % 2]->send(recorded, to);
        ++sent;
      }
      for (auto& socket : ports) socket->setOnDatagram(nullptr);
    });
  }
  for (int t = 0; t < (kind == "forged" ? 3 : 0); ++t) {
    senders.emplace_back([&, t] {
      auto socket = UdpSocket::open();
      if (!socket.ok()) return;
      std::string datagram(1149, '\0');
      uint64_t state = 0x9e3779b97f4a7c15ull * (t + 1);
      const PeerEndpoint to{"127.0.0.1", port};
      while (!stop) {
        for (auto& c : datagram) {
          state ^= state << 13, state ^= state >> 7, state ^= state << 17;
          c = static_cast<char>(state);
        }
        (*socket)->send(datagram, to);
        ++sent;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& sender : senders) sender.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double peak = mib("VmHWM");
  const double after = mib("VmRSS");
  std::printf("phonelink flood kind=%s seconds=%d sent=%zu pongs=%zu rss_before_mib=%.1f rss_peak_mib=%.1f "
              "rss_after_mib=%.1f log_bytes=%zu\n",
              kind.c_str(), seconds, sent.load(), pongs.load(), before, peak, after, log->bytes - logBefore);
  listener.reset();
  return 0;
}
