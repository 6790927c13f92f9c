/*
 * Tests the probe in two ways. Most tests use hand-run workers and a hand-run punch executor with
 * a recording sender, so each hop happens when the test says so and answers are forged from the
 * ids of the recorded requests. The last one uses real threads and a real UDP socket against a
 * small STUN server on loopback.
 */
#include "halyard/phonelink/stun/reflexive_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/fd.h"
#include "halyard/phonelink/punch/punch_thread.h"
#include "stun_test_messages.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"

namespace halyard {
namespace {

struct Sent {
  std::string bytes;
  PeerEndpoint to;
};

class RecordingSender final : public DatagramSender {
 public:
  void send(std::string_view bytes, const PeerEndpoint& to) override { sent.push_back({std::string(bytes), to}); }
  std::vector<Sent> sent;
};

// The id starts at byte 8, after the type, the length and the four cookie bytes.
stun::TransactionId transactionOf(const Sent& request) {
  stun::TransactionId id{};
  std::memcpy(id.data(), request.bytes.data() + 8, id.size());
  return id;
}

std::string answer(const stun::TransactionId& id, uint16_t port) {
  const uint8_t address[4] = {203, 0, 113, 5};
  return stun_test::response(id, stun_test::xorMapped(address, port));
}

// `probe` is declared last and made in the constructor body, when the executor and workers it
// refers to already exist; it is also the first field to be destroyed.
class ProbeFixture {
 public:
  explicit ProbeFixture(std::vector<StunServer> servers) {
    // Stands in for the system resolver: two known names, and nothing for any other.
    probe = ReflexiveProbe::create({punch, workers}, std::move(servers), [](const std::string& host) {
      static const std::map<std::string, std::string> known{{"a.example", "192.0.2.1"}, {"b.example", "192.0.2.2"}};
      const auto found = known.find(host);
      return found == known.end() ? std::nullopt : std::optional(found->second);
    });
  }
  // One cycle, with its name lookups and hops run.
  void cycle() {
    probe->probe(sender);
    // The lookups must run first, since they post the sends; the other way round the sends would
    // wait for the next cycle.
    workers.drain();
    punch.runPending();
  }

  testkit::HalyardLogCapture log;
  testkit::FakeClock clock;
  testkit::ManualExecutor punch{clock};
  testkit::QueuedWorkers workers;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<ReflexiveProbe> probe;
};

TEST(ReflexiveProbe, AsksEveryServerThatResolvesAndSkipsTheRestSilently) {
  ProbeFixture f({{"a.example", 19302}, {"nowhere.example", 19302}, {"b.example", 3478}});
  f.cycle();
  ASSERT_EQ(f.sender->sent.size(), 2u);
  EXPECT_EQ(f.sender->sent[0].to, (PeerEndpoint{"192.0.2.1", 19302}));
  EXPECT_EQ(f.sender->sent[1].to, (PeerEndpoint{"192.0.2.2", 3478}));
  for (const auto& s : f.sender->sent) EXPECT_EQ(s.bytes.size(), 20u);
  // Each request has its own id, even within one cycle.
  EXPECT_NE(transactionOf(f.sender->sent[0]), transactionOf(f.sender->sent[1]));
  EXPECT_TRUE(f.log.lines(LogCategory::punch).empty());
}

TEST(ReflexiveProbe, AcceptsAnswersToTheLastEightRequestsOnly) {
  ProbeFixture f({{"a.example", 19302}});
  // One server gives one request per cycle, so the ninth id pushes out the first and leaves
  // sent[1] to sent[8] acceptable.
  for (int i = 0; i < 9; ++i) f.cycle();
  ASSERT_EQ(f.sender->sent.size(), 9u);
  EXPECT_FALSE(f.probe->handle(answer(transactionOf(f.sender->sent[0]), 1000)).handled);
  for (size_t i = 1; i < 9; ++i) {
    // A different port each time, 1001 to 1008, so that every accepted answer also counts as a
    // change.
    const auto handled = f.probe->handle(answer(transactionOf(f.sender->sent[i]), static_cast<uint16_t>(1000 + i)));
    EXPECT_TRUE(handled.handled && handled.changed) << i;
  }
  EXPECT_FALSE(f.probe->handle(std::string(60, '\x04')).handled) << "a punch packet is not ours";
}

TEST(ReflexiveProbe, ReportsAChangeOnlyForANewEndpointAndLogsIt) {
  ProbeFixture f({{"a.example", 19302}});
  f.cycle();
  const auto id = transactionOf(f.sender->sent.at(0));
  struct Step {
    uint16_t port;
    bool changed;
  };
  // The same id answers three times, which also shows that an answer does not use up its request.
  for (const auto& step : {Step{54321, true}, Step{54321, false}, Step{54322, true}}) {
    const auto handled = f.probe->handle(answer(id, step.port));
    EXPECT_TRUE(handled.handled);
    EXPECT_EQ(handled.changed, step.changed) << step.port;
    EXPECT_EQ(f.probe->reflexive(), (PeerEndpoint{"203.0.113.5", step.port}));
  }
  EXPECT_EQ(f.log.lines(LogCategory::punch),
            (std::vector<std::string>{"reflexive endpoint: 203.0.113.5:54321", "reflexive endpoint: 203.0.113.5:54322"}));
}

TEST(ReflexiveProbe, AProbeGoneBeforeTheLookupReturnsSendsNothing) {
  ProbeFixture f({{"a.example", 19302}});
  f.probe->probe(f.sender);
  f.workers.drain();
  // The lookup has finished and its send is posted but not yet run; the posted call finds the
  // probe gone and returns before sending.
  f.probe.reset();
  f.punch.runPending();
  EXPECT_TRUE(f.sender->sent.empty());
}

// A STUN server on loopback: answers each binding request with the sender's address.
class LoopbackStunServer {
 public:
  LoopbackStunServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The port is left at 0, so the system picks a free one and getsockname() reads it back.
    // Binding comes before the thread starts, so a request sent right after construction waits in
    // the socket.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackStunServer() {
    // The thread is joined before the socket closes. serve() looks at the flag at least every 20
    // ms when idle, so the join is short.
    stopping_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    char buffer[512];
    while (!stopping_) {
      pollfd wait{fd_.get(), POLLIN, 0};
      if (::poll(&wait, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t got = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      // Answers only a bare 20-byte header whose type is 00 01, a binding request.
      if (got != 20 || buffer[0] != 0 || buffer[1] != 1) continue;
      stun::TransactionId id;
      std::memcpy(id.data(), buffer + 8, id.size());
      uint8_t address[4];
      // Copied as stored, in network order, so the bytes are already in dotted-decimal order; the
      // port needs ntohs().
      std::memcpy(address, &from.sin_addr.s_addr, 4);
      // An unrelated attribute comes first, so the parser has to step over it: 20 header bytes, 4
      // for type and length and 8 of text put the address attribute at byte 32.
      const std::string reply =
          stun_test::response(id, stun_test::attribute(0x8022, "loopback") + stun_test::xorMapped(address, ntohs(from.sin_port)));
      ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), size);
    }
  }

  common::UniqueFd fd_;
  uint16_t port_ = 0;
  // Set by the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(ReflexiveProbe, LearnsThePunchSocketsEndpointFromALoopbackServer) {
  LoopbackStunServer server;
  SystemClock clock;
  ThreadWorkers workers(1);
  PunchThread punch(clock);
  auto opened = UdpSocket::open();
  ASSERT_TRUE(opened.ok());
  auto socket = *opened;
  auto probe = ReflexiveProbe::create({punch, workers}, {{"127.0.0.1", server.port()}});
  std::mutex mutex;
  std::condition_variable learnt;
  std::optional<PeerEndpoint> reflexive;
  socket->setOnDatagram([&](std::string_view bytes, const PeerEndpoint&) {
    // handle() belongs to the punch thread, so the datagram is posted there, as a copy because the
    // call may run after this callback has returned.
    punch.post([&, bytes = std::string(bytes)] {
      if (!probe->handle(bytes).changed) return;
      // The test thread reads `reflexive` while it waits, so the endpoint is copied out of the
      // probe under the lock.
      std::lock_guard lock(mutex);
      reflexive = probe->reflexive();
      learnt.notify_all();
    });
  });
  punch.post([&] { probe->probe(socket); });
  {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so an answer that arrives early is not missed; the
    // 20 seconds only bound a failing run.
    ASSERT_TRUE(learnt.wait_for(lock, std::chrono::seconds(20), [&] { return reflexive.has_value(); }));
  }
  // No address translation happens on loopback, so the server sees the socket's own local port.
  EXPECT_EQ(reflexive, (PeerEndpoint{"127.0.0.1", socket->localPort()}));
  // The callback refers to locals of this test, so it is detached before they are destroyed.
  socket->setOnDatagram(nullptr);
}

}  // namespace
}  // namespace halyard
