#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "halyard/phonelink/agent_server.h"
#include "halyard/phonelink/fake_peer_cloud.h"
#include "halyard/phonelink/punch_listener.h"
#include "halyard/phonelink/punch_thread.h"
#include "punched_pair.h"
#include "server_fixture.h"
#include "test_phone.h"

namespace halyard::testing_phone {
namespace {

class PunchedServerTest : public ::testing::Test, public ServerFixture {
 protected:
  SystemClock realClock;
  PunchThread punchThread{realClock};
  FakePeerCloud records;
  PairingCloud cloud{records};
  CandidatePublisher publisher{identity, realClock, "studio"};
  std::shared_ptr<PunchListener> listener =
      PunchListener::create({store, bus, cloud, publisher, punchThread, main, workers, realClock, {}, resolveIPv4,
                             [] { return std::vector<std::string>{}; }});

  void TearDown() override {
    server.setPunchListener(nullptr);
    listener.reset();
  }
  uint16_t listenerPort() {
    std::promise<uint16_t> port;
    punchThread.post([&] { port.set_value(listener->localPort()); });
    return port.get_future().get();
  }
  // The next line the phone's stream received after `from`, pumping this side meanwhile.
  std::optional<std::string> lineAfter(punch_test::StreamEnd& end, size_t from) {
    for (int i = 0; i < 5000; ++i) {
      pump();
      const auto text = end.received();
      const auto newline = text.find('\n', from);
      if (newline != std::string::npos) return text.substr(from, newline + 1 - from);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
};

TEST_F(PunchedServerTest, APunchedStreamIsServedLikeATcpOne) {
  const auto key = pairPhone();
  server.setPunchListener(listener);
  server.start();
  uint16_t port = 0;
  for (int i = 0; i < 2000 && port == 0; ++i) {
    port = listenerPort();
    if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(port, 0);

  punch_test::StreamEnd end;
  punch_test::TestPhone phone(key, realClock, {"127.0.0.1", port}, 7, &end);
  const auto challenge = lineAfter(end, 0);
  ASSERT_TRUE(challenge);
  PhoneCodec codec;
  codec.channelKey = key;
  phone.stream().send(codec.authFor(*challenge));
  const auto ready = lineAfter(end, challenge->size());
  ASSERT_TRUE(ready);
  const auto event = codec.open(*ready);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "ready");
}

}  // namespace
}  // namespace halyard::testing_phone
