#pragma once
// One punched stream on the punch thread of a test: an in-memory link records every datagram
// the stream sends (decoded, with its destination and time), the fake clock drives every tick,
// and the stream's main-thread calls wait until the test pumps them.

#include <optional>
#include <string>
#include <vector>

#include "halyard/phonelink/punch/punch_transport.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/halyard/manual_executor.h"

namespace halyard::punch_test {

inline crypto::Key32 testKey() {
  crypto::Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  return key;
}

struct SentPacket {
  PunchPacket packet;
  PeerEndpoint to;
  Clock::Duration at;
};

class RecordingLink final : public DatagramSender {
 public:
  explicit RecordingLink(const Clock& clock) : clock_(clock) {}
  void send(std::string_view bytes, const PeerEndpoint& to) override {
    auto packet = PunchPacket::decode(bytes, testKey(), DeviceRole::mac);
    if (packet) sent.push_back({std::move(*packet), to, clock_.continuousNow()});
    else ++undecodable;
  }
  std::vector<SentPacket> sent;
  int undecodable = 0;

 private:
  const Clock& clock_;
};

class TransportFixture {
 public:
  static constexpr uint64_t kSession = 0x5eed;
  static constexpr std::string_view kStreamNonce = "0123456789abcdef";
  const PeerEndpoint phone{"10.0.0.2", 53011};

  explicit TransportFixture(PunchNumbering numbering = {}) {
    transport = PunchTransport::create({link, punch, main, clock},
                                       {phone, kSession, testKey(), DeviceRole::mac, std::string(kStreamNonce)},
                                       [this] { ++teardowns; }, numbering);
    transport->onBytes = [this](std::string_view bytes) {
      received += bytes;
      ++bytesCalls;
    };
    transport->onClosed = [this](std::optional<std::string> reason) { closes.push_back(std::move(reason)); };
    transport->start();
    pump();
    started = clock.continuousNow();
  }

  // Runs what waits on both threads.
  void pump() {
    while (punch.runPending() + main.runPending() > 0) {
    }
  }
  void advance(std::chrono::nanoseconds duration) {
    punch.advance(duration);
    pump();
  }
  void send(std::string_view bytes) {
    transport->send(bytes);
    pump();
  }
  void fromPhone(PunchPacket packet, std::optional<PeerEndpoint> from = std::nullopt) {
    packet.session = kSession;
    transport->receive(packet, from.value_or(phone));
    pump();
  }
  void data(uint32_t seq, std::string payload, std::optional<PeerEndpoint> from = std::nullopt) {
    fromPhone({PunchPacket::Kind::data, 0, seq, 0, std::move(payload)}, from);
  }
  void ack(uint32_t value) { fromPhone({PunchPacket::Kind::ack, 0, 0, value, ""}); }

  // The packets sent since the last call.
  std::vector<SentPacket> takeSent() {
    auto out = std::move(link->sent);
    link->sent.clear();
    return out;
  }
  // Seconds since the stream started, for readable expectations.
  double secondsAt(Clock::Duration at) const { return std::chrono::duration<double>(at - started).count(); }

  testkit::HalyardLogCapture log;
  testkit::FakeClock clock;
  testkit::ManualExecutor punch{clock};
  testkit::ManualExecutor main{clock};
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>(clock);
  std::shared_ptr<PunchTransport> transport;
  Clock::Duration started{};
  std::string received;
  int bytesCalls = 0;
  int teardowns = 0;
  std::vector<std::optional<std::string>> closes;
};

}  // namespace halyard::punch_test
