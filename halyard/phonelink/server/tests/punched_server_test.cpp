#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "halyard/phonelink/server/agent_server.h"
#include "halyard/phonelink/rendezvous/fake_peer_cloud.h"
#include "halyard/phonelink/listener/punch_listener.h"
#include "halyard/phonelink/punch/punch_thread.h"
#include "punched_pair.h"
#include "server_fixture.h"
#include "test_phone.h"

namespace halyard::testing_phone {
namespace {

// ServerFixture is a base, so its identity, store, bus, executor and server exist before the
// fields below are built and outlive them. The fields rely on that: several take references to
// those base members.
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

  // Runs before any member is destroyed, so the server lets go of the listener and the fixture
  // drops its reference while the punch thread, cloud and publisher it was created with still
  // exist.
  void TearDown() override {
    server.setPunchListener(nullptr);
    listener.reset();
  }
  // Reads the port on the punch thread and blocks until the posted call has run, which is what
  // keeps the captured reference to the local promise valid. Calling this on the punch thread
  // itself would wait forever. The tests take 0 to mean that there is no port yet and ask again.
  uint16_t listenerPort() {
    std::promise<uint16_t> port;
    punchThread.post([&] { port.set_value(listener->localPort()); });
    return port.get_future().get();
  }
  // The next line the phone's stream received after `from`, pumping this side meanwhile.
  std::optional<std::string> lineAfter(punch_test::StreamEnd& end, size_t from) {
    // Each round sleeps at least 1 ms, so a line that never comes ends in nothing after 5 seconds
    // or more instead of a hang.
    for (int i = 0; i < 5000; ++i) {
      pump();
      const auto text = end.received();
      const auto newline = text.find('\n', from);
      // The line feed is part of the result, so a caller finds the next start by adding the line's
      // size: with "abc\nde\n", `from` 0 gives 4 characters and `from` 4 gives "de\n".
      if (newline != std::string::npos) return text.substr(from, newline + 1 - from);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
};

// The phone's end of one punched session: handshake, sealed requests, sealed events.
struct PunchedPhone {
  // Declared before `phone`, which is given a pointer to it: members are destroyed in reverse, so
  // the phone goes first.
  punch_test::StreamEnd end;
  // The punched phone of punch_test, not the TCP TestPhone of test_phone.h; from that header these
  // tests use just PhoneCodec.
  std::unique_ptr<punch_test::TestPhone> phone;
  PhoneCodec codec;
  // Offset in end.received() of the first byte not yet taken as a line.
  size_t read = 0;
};

TEST_F(PunchedServerTest, AChatTurnOverAPunchedPathSurvivesLosingThePath) {
  const auto key = pairPhone();
  auto backend = backends.add();
  server.setPunchListener(listener);
  server.start();
  uint16_t port = 0;
  for (int i = 0; i < 2000 && port == 0; ++i) {
    port = listenerPort();
    if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(port, 0);

  // Opens one session and answers its challenge; null when no challenge arrives in time. The phone
  // lives on the heap because `&p->end` must stay valid after the pointer is returned. Both
  // sessions use the same channel key, but each has its own codec and so its own session key.
  auto connect = [&](uint64_t session) {
    auto p = std::make_unique<PunchedPhone>();
    p->codec.channelKey = key;
    p->phone = std::make_unique<punch_test::TestPhone>(key, realClock, PeerEndpoint{"127.0.0.1", port}, session, &p->end);
    auto challenge = lineAfter(p->end, 0);
    if (!challenge) return std::unique_ptr<PunchedPhone>();
    p->read = challenge->size();
    p->phone->stream().send(p->codec.authFor(*challenge));
    return p;
  };
  auto nextEvent = [&](PunchedPhone& p) -> std::optional<wire::Event> {
    auto line = lineAfter(p.end, p.read);
    if (!line) return std::nullopt;
    // Moves on before opening, so a line that does not open is consumed too and is not read twice.
    p.read += line->size();
    return p.codec.open(*line);
  };

  auto first = connect(7);
  ASSERT_TRUE(first);
  ASSERT_EQ(nextEvent(*first)->kind, "ready");
  first->phone->stream().send(first->codec.seal(
      {.history = std::vector<wire::RequestTurn>{{"user", "What's due?", std::nullopt}}, .turn = "T1"}));
  // Events are yielded only once the backend has received the conversation, which shows that the
  // request travelled the whole way from the phone.
  for (int i = 0; i < 5000 && backend->conversations().empty(); ++i) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  backend->events.yield(events::Token{"Your "});
  EXPECT_EQ(nextEvent(*first)->text, "Your ");
  first.reset();  // the path is gone: this phone socket and its session with it

  // Yielded while no phone is connected; the turn has to keep them for the resume below.
  backend->events.yield(events::Token{"taxes"});
  backend->events.yield(events::Done{});
  backend->events.finish();

  auto again = connect(8);  // another session from another address
  ASSERT_TRUE(again);
  ASSERT_EQ(nextEvent(*again)->kind, "ready");
  // `from` counts the events the phone already has. "Your " was event 0, so resuming at 1 must
  // bring "taxes" and then "done", without repeating the first token.
  again->phone->stream().send(again->codec.seal({.kind = "resume", .turn = "T1", .from = 1}));
  std::vector<std::string> rest;
  // Ends at "done" or when no further event comes in time; in the second case the list is short
  // and the comparison below fails.
  for (auto event = nextEvent(*again); event; event = nextEvent(*again)) {
    rest.push_back(event->kind == "done" ? "done" : *event->text);
    if (event->kind == "done") break;
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"taxes", "done"}));
  // One backend call in all: the resume picked up turn T1 and did not start it again.
  EXPECT_EQ(*backends.calls, 1);
}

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
  // The challenge began at offset 0, so its size, line feed included, is where the next line
  // starts.
  const auto ready = lineAfter(end, challenge->size());
  ASSERT_TRUE(ready);
  const auto event = codec.open(*ready);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "ready");
}

}  // namespace
}  // namespace halyard::testing_phone
