/*
 * Plays the phone, the STUN server and the rendezvous store against a real PunchListener. UDP
 * travels over loopback sockets in real time, while tasks, timers and the wall clock move when a
 * test moves them. A test typically pairs, starts and pumps, then sends datagrams through
 * fromPhone() or records through publishPhone() and waits with settle(). Streams the listener
 * accepts collect in handed, and the punch log is the evidence of what was refused. Since the two
 * kinds of time are separate, short real sleeps let stray datagrams arrive before a test asserts
 * that nothing more happened.
 */
#include "halyard/phonelink/listener/punch_listener.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "halyard/phonelink/rendezvous/fake_peer_cloud.h"
#include "halyard/phonelink/rendezvous/pairing_session.h"
#include "stun_test_messages.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

std::string raw(const crypto::Key32& key) { return std::string(key.begin(), key.end()); }

// A loopback UDP socket that keeps what it receives.
struct Inbox {
  std::shared_ptr<UdpSocket> socket = *UdpSocket::open();
  mutable std::mutex mutex;
  std::vector<std::string> datagrams;

  Inbox() {
    socket->setOnDatagram([this](std::string_view bytes, const PeerEndpoint&) {
      std::lock_guard lock(mutex);
      datagrams.emplace_back(bytes);
    });
  }
  // The callback captures this, and members are destroyed in reverse order, so datagrams and mutex
  // go before the socket. It is detached here while both still exist.
  ~Inbox() { socket->setOnDatagram(nullptr); }
  PeerEndpoint endpoint() const { return {"127.0.0.1", socket->localPort()}; }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Leaves an empty list behind, so count() starts from zero again; tests take() one exchange
    // before they count the next.
    return std::exchange(datagrams, {});
  }
  size_t count() const {
    std::lock_guard lock(mutex);
    return datagrams.size();
  }
};

// Declaration order matters here: the vault is built on secrets, the identity on the vault, the
// store on the identity, and the executor on the clock. Moving a member above one it takes would
// hand it an object not yet constructed.
class PunchListenerTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  SettingsDefaults defaults{dir.path() / "defaults.conf"};
  EventBus bus;
  testkit::FakeSecretStore secrets;
  SecretStoreVault vault{secrets};
  DeviceIdentity identity{vault};
  PairingStore store{defaults, bus, identity};
  FakePeerCloud records;
  PairingCloud cloud{records};
  testkit::FakeClock clock;
  testkit::ManualExecutor punch{clock};
  testkit::QueuedWorkers workers;
  testkit::HalyardLogCapture log;
  CandidatePublisher publisher{identity, clock, "studio"};
  Inbox stun;   // answers as a STUN server would
  Inbox phone;  // where the phone listens
  crypto::KeyPair phoneKeys = *crypto::x25519::generate();
  std::shared_ptr<PunchListener> listener;
  std::vector<std::shared_ptr<PunchTransport>> handed;

  void SetUp() override {
    // The same manual executor fills both executor places, so pump() runs the work of both. The
    // STUN server is the test's own silent socket, and the local address list is fixed so that
    // published endpoints can be compared exactly.
    listener = PunchListener::create({store, bus, cloud, publisher, punch, punch, workers, clock,
                                      {{"127.0.0.1", stun.socket->localPort()}}, resolveIPv4,
                                      [] { return std::vector<std::string>{"192.168.1.20"}; }});
    listener->onStream = [this](std::shared_ptr<PunchTransport> t) { handed.push_back(std::move(t)); };
  }
  void TearDown() override {
    // Streams are closed while the listener and the executor still exist; the pump then runs
    // whatever the closing queued.
    for (auto& t : handed) t->close();
    pump();
  }

  void pair() { store.save({"pocket", DeviceRole::phone, raw(phoneKeys.publicKey), 0}); }
  // Derived from the phone's side, its private key with this computer's public key. X25519
  // agreement gives both sides the same secret, so packets made here can be read by the listener,
  // which holds the opposite halves.
  crypto::Key32 channelKey() {
    return PairingCrypto::derive(phoneKeys.privateKey, raw(identity.loadKey()->publicKey))->channelKey;
  }
  void pump() {
    // Adding the two counts runs both queues on each pass. Work in one may post to the other, so
    // the loop ends only after a pass in which neither had anything to do.
    while (punch.runPending() + workers.drain() > 0) {
    }
  }
  // Lets loopback datagrams arrive and be handled; bounded so a fault fails instead of hanging.
  template <class Condition>
  bool settle(Condition done) {
    // Up to 2000 waits of 1 ms, so about two seconds of real time at the least before giving up.
    // The fake clock stands still meanwhile: a test that needs a timer to fire must advance the
    // executor first.
    for (int i = 0; i < 2000; ++i) {
      pump();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void fromPhone(const PunchPacket& packet, Inbox* from = nullptr) {
    (from ? from : &phone)->socket->send(packet.encode(channelKey(), DeviceRole::phone), mac());
  }
  // A ping or an open as the phone stamps it, `offset` seconds off this computer's clock.
  PunchPacket stamped(PunchPacket::Kind kind, uint64_t session = 0, double offset = 0) {
    // A negative offset lies in the past: -660 gives a stamp 11 minutes old, 180 one that is 3
    // minutes ahead.
    return {kind, session, 0, 0, PunchPacket::timePayload(now() + offset)};
  }
  // Distinct pings, each later than the one before.
  PunchPacket nextPing() { return stamped(PunchPacket::Kind::ping, 0, (pingsMade_++) * 1e-3); }
  // The fake clock stands still between calls, so pings stamped with it alone would be identical
  // and count as repeats. The counter moves each stamp on by a millisecond: 0, 0.001, 0.002 and so
  // on.
  int pingsMade_ = 0;
  PeerEndpoint mac() const { return {"127.0.0.1", listener->localPort()}; }
  // The phone's record with its endpoints, vouched for under the channel key unless `vouch` is
  // false.
  void publishPhone(std::vector<std::string> endpoints, std::optional<double> dialAge, std::string key = {},
                    bool vouch = true) {
    PeerRecord record;
    // A given key turns this into another phone's record. The tag is still made under the paired
    // phone's channel key, so it is the public key that sets the two apart.
    record.deviceName = key.empty() ? "pocket" : "other";
    record.role = DeviceRole::phone;
    record.pubKeyAgreement = key.empty() ? raw(phoneKeys.publicKey) : key;
    record.pubKeySigning = "s";
    record.heartbeatAt = referenceSeconds(clock.wallNow());
    record.endpointList = std::move(endpoints);
    if (dialAge) record.connectRequestedAt = referenceSeconds(clock.wallNow()) - *dialAge;
    record.endpointsAt = referenceSeconds(clock.wallNow());
    if (vouch) {
      // The tag has to come last: it covers the role, the endpoints and the dial request, so
      // changing one of them afterwards makes the record fail the check.
      const auto tag = peerEndpointsTag(channelKey(), record);
      record.endpointsTag.assign(tag.begin(), tag.end());
    }
    // One fixed record name, so publishing again replaces the earlier record, as when another
    // phone takes it over.
    CloudRecord stored{kDevicePeerType, "peer-phone", {}, {}};
    record.write(PeerRecord::identity | PeerRecord::endpoints | PeerRecord::connectRequest, stored);
    records.put(stored);
  }
  double now() const { return referenceSeconds(clock.wallNow()); }
  size_t pingsIn(std::chrono::nanoseconds span) {
    // Counts pings as the listener sent them, not as a socket received them, so no real waiting is
    // needed. The pump comes before the second reading because the advance may leave work queued.
    const size_t before = listener->pingsSent();
    punch.advance(span);
    pump();
    return listener->pingsSent() - before;
  }
};

TEST_F(PunchListenerTest, StartsOnlyWithAPairingAndOnce) {
  listener->start();
  pump();
  EXPECT_FALSE(listener->running());
  EXPECT_TRUE(log.lines(LogCategory::punch).empty());
  pair();
  listener->start();
  // The repeated start must not arm a second tick; that would show below as two pending timers.
  listener->start();
  pump();
  ASSERT_TRUE(listener->running());
  EXPECT_EQ(log.lines(LogCategory::punch).front(),
            "punch listener up on local port " + std::to_string(listener->localPort()));
  EXPECT_EQ(punch.pendingTimers(), 1u);  // one tick
}

TEST_F(PunchListenerTest, FirstTickProbesPublishesAndPollsAndANewPublicEndpointIsPublishedAtOnce) {
  pair();
  listener->start();
  // The STUN socket only records the request. Until the test answers it, the listener knows no
  // public endpoint, which is why the first saved record lists the local address alone.
  ASSERT_TRUE(settle([&] { return stun.count() == 1; }));
  const auto port = std::to_string(listener->localPort());
  ASSERT_EQ(records.saves().size(), 1u);
  EXPECT_EQ(PeerRecord::fromRecord(*records.stored("peer-mac"))->endpointList,
            std::vector<std::string>{"192.168.1.20:" + port});
  EXPECT_TRUE(log.contains(LogCategory::punch, "no peer record yet — phone hasn't published"));

  const auto request = stun.take().front();
  stun::TransactionId id{};
  // The transaction id follows the type, length and cookie, 8 bytes into the STUN header. The
  // response has to carry the same id to be matched to this request.
  std::memcpy(id.data(), request.data() + 8, id.size());
  const uint8_t address[4] = {203, 0, 113, 5};
  stun.socket->send(stun_test::response(id, stun_test::xorMapped(address, 61000)), mac());
  // No time is advanced between the response and this second save, so it cannot come from a later
  // tick: learning the endpoint is what triggers it.
  ASSERT_TRUE(settle([&] { return records.saves().size() == 2; }));
  EXPECT_EQ(PeerRecord::fromRecord(*records.stored("peer-mac"))->endpointList,
            (std::vector<std::string>{"192.168.1.20:" + port, "203.0.113.5:61000"}));
  EXPECT_TRUE(log.lines(LogCategory::punch).size() >= 2);
  for (const auto& line : log.lines(LogCategory::punch))
    EXPECT_EQ(line.find("dropped unauthenticated"), std::string::npos) << line;  // STUN is never rejected
}

TEST_F(PunchListenerTest, ADialRequestPingsFastThenFallsBack) {
  pair();
  const auto target = phone.endpoint().description();
  // The second entry has no numeric port. It has to be skipped without spoiling the good one, and
  // the candidate line checked below names the target alone.
  publishPhone({target, "bad:entry"}, 10);
  listener->start();
  ASSERT_TRUE(settle([&] { return !listener->peerCandidates().empty(); }));
  punch.advance(PunchListener::kTick);  // the next tick pings the new endpoints
  ASSERT_TRUE(settle([&] { return phone.count() >= 1; }));
  EXPECT_TRUE(log.contains(LogCategory::punch, "phone candidates: " + target));
  EXPECT_TRUE(log.contains(LogCategory::punch, "phone is dialling (request 10s old) — punching at " + target));
  // With a single candidate, one ping in each 250 ms is the fast rate; the second reading shows
  // that it is kept up.
  EXPECT_EQ(pingsIn(std::chrono::milliseconds(250)), 1u);
  EXPECT_EQ(pingsIn(std::chrono::milliseconds(250)), 1u);
  // The request ages; polls stop extending, fast pinging ends 30 s after the last extension.
  punch.advance(std::chrono::seconds(65));
  pump();
  // Pinging has slowed, not ended: none in this second, but at least one within the next 20.
  EXPECT_EQ(pingsIn(std::chrono::seconds(1)), 0u);
  EXPECT_GE(pingsIn(std::chrono::seconds(20)), 1u);
  size_t candidateLines = 0;
  for (const auto& line : log.lines(LogCategory::punch)) candidateLines += line.rfind("phone candidates:", 0) == 0;
  EXPECT_EQ(candidateLines, 1u);  // the same list read again is not logged again

  publishPhone({target}, std::nullopt, std::string(32, 'x'));  // another phone took the record
  // A changed record is noticed at a poll, not when it is stored, so time has to pass first.
  punch.advance(std::chrono::seconds(5));
  pump();
  EXPECT_TRUE(listener->peerCandidates().empty());
  EXPECT_TRUE(log.contains(LogCategory::punch, "rendezvous record belongs to 'other', not the paired 'pocket'"));
  // The slow rate gave at least one ping in 20 s, so 21 s without one means that pinging has
  // stopped altogether.
  EXPECT_EQ(pingsIn(std::chrono::seconds(21)), 0u);
}

TEST_F(PunchListenerTest, OnlyEndpointsThePhoneVouchedForLatelyAreDialled) {
  pair();
  const auto target = phone.endpoint().description();
  const struct {
    const char* what;
    double age;                               // of the record's endpoints, in seconds
    std::function<void(PeerRecord&)> change;  // after the phone tagged its record
    bool dialled;
  } cases[] = {
      {"as the phone wrote it", 1, [](PeerRecord&) {}, true},
      {"no tag", 1, [](PeerRecord& r) { r.endpointsTag.clear(); }, false},
      {"endpoints swapped by the store", 1, [](PeerRecord& r) { r.endpointList = {"198.51.100.7:9"}; }, false},
      {"a dial request added by the store", 1, [this](PeerRecord& r) { r.connectRequestedAt = now(); }, false},
      {"written 10 minutes ago", 600, [](PeerRecord&) {}, false},
      {"claiming our role, with our own tag (the store copied our record's endpoints)", 1,
       [this](PeerRecord& r) {
         // The tag itself is valid here, because it was made under the right key for the role the
         // record claims. What must be refused is the role.
         r.role = DeviceRole::mac;
         const auto tag = peerEndpointsTag(channelKey(), r);
         r.endpointsTag.assign(tag.begin(), tag.end());
       },
       false},
      {"our own tag under the phone's role", 1,
       [this](PeerRecord& r) {
         // Both sides hold the same channel key, so the key alone does not tell who made a tag;
         // the role has to be part of what is tagged. This one is made for the mac role and shown
         // under the phone's, so it cannot match.
         PeerRecord ours = r;
         ours.role = DeviceRole::mac;
         const auto tag = peerEndpointsTag(channelKey(), ours);
         r.endpointsTag.assign(tag.begin(), tag.end());
       },
       false},
  };
  listener->start();
  pump();
  // All cases run against one listener. The first is dialled, so the second also shows that a
  // record which fails the check clears candidates accepted earlier, instead of leaving them in
  // use.
  for (const auto& c : cases) {
    PeerRecord record;
    record.deviceName = "pocket";
    record.role = DeviceRole::phone;
    record.pubKeyAgreement = raw(phoneKeys.publicKey);
    record.pubKeySigning = "s";
    record.heartbeatAt = now();
    record.endpointsAt = now() - c.age;
    record.endpointList = {target};
    const auto tag = peerEndpointsTag(channelKey(), record);
    record.endpointsTag.assign(tag.begin(), tag.end());
    c.change(record);
    CloudRecord stored{kDevicePeerType, "peer-phone", {}, {}};
    record.write(PeerRecord::identity | PeerRecord::endpoints | PeerRecord::connectRequest, stored);
    records.put(stored);
    punch.advance(PunchListener::kPollPeriod);
    pump();
    EXPECT_EQ(!listener->peerCandidates().empty(), c.dialled) << c.what;
    EXPECT_EQ(pingsIn(std::chrono::seconds(21)) > 0, c.dialled) << c.what;
  }
  EXPECT_TRUE(log.contains(LogCategory::punch, "not vouched for by the pairing key"));
  EXPECT_TRUE(log.contains(LogCategory::punch, "the phone's endpoints are stale"));
}

TEST_F(PunchListenerTest, ARendezvousThatStopsAnsweringIsReportedUntilItAnswersAgain) {
  std::vector<std::optional<std::string>> reports;
  // Replaces the listener from SetUp() before it was started, in order to pass the two last
  // arguments: the socket opener and the callback that receives rendezvous problems.
  listener = PunchListener::create({store, bus, cloud, publisher, punch, punch, workers, clock,
                                    {{"127.0.0.1", stun.socket->localPort()}}, resolveIPv4,
                                    [] { return std::vector<std::string>{"192.168.1.20"}; }, UdpSocket::open,
                                    [&](std::optional<std::string> problem) { reports.push_back(problem); }});
  pair();
  listener->start();
  pump();
  EXPECT_TRUE(reports.empty()) << "a store that answers from the start is not news";
  records.setOffline(true);
  punch.advance(PunchListener::kPollPeriod);
  pump();
  punch.advance(PunchListener::kPollPeriod);
  pump();
  ASSERT_EQ(reports.size(), 1u) << "told once, not at every poll";
  EXPECT_EQ(reports[0], "The rendezvous server could not be reached.");
  records.setOffline(false);
  punch.advance(PunchListener::kPollPeriod);
  pump();
  ASSERT_EQ(reports.size(), 2u);
  // An empty report means that the store answers again. It too is sent on the change, so two
  // failed polls and one good one give two reports.
  EXPECT_EQ(reports[1], std::nullopt);
}

TEST_F(PunchListenerTest, ProbePongsAreCappedPerSecond) {
  pair();
  listener->start();
  pump();
  const PunchPacket first = nextPing();
  fromPhone(first);
  // All 40 pings are distinct and fall within one second of the fake clock, so it is the cap, not
  // the check for repeats, that limits the answers.
  for (int i = 1; i < 40; ++i) fromPhone(nextPing());
  ASSERT_TRUE(settle([&] { return phone.count() >= PunchListener::kMostPongsPerSecond; }));
  // Waits in real time for pongs beyond the cap. Without it, the exact count below could pass
  // merely because the surplus had not arrived yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pump();
  const auto pongs = phone.take();
  ASSERT_EQ(pongs.size(), PunchListener::kMostPongsPerSecond);
  const auto pong = PunchPacket::decode(pongs[0], channelKey(), DeviceRole::mac);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, PunchPacket::Kind::pong);
  EXPECT_EQ(pong->payload, first.payload) << "the pong gives the ping's time back";
  // The cap follows the fake clock, so the real sleep above did not open a new second; this step
  // does.
  clock.advance(std::chrono::seconds(1));
  fromPhone(nextPing());
  EXPECT_TRUE(settle([&] { return phone.count() == 1; })) << "the next second answers again";
}

TEST_F(PunchListenerTest, ARecordedProbeEarnsNothingAndTheLogStaysQuiet) {
  pair();
  listener->start();
  pump();
  const PunchPacket recorded = nextPing();
  fromPhone(recorded);
  ASSERT_TRUE(settle([&] { return phone.count() == 1; }));
  // Sent again and again from two ports in turn, within the second and after it.
  Inbox other;
  for (int i = 0; i < 400; ++i) {
    fromPhone(recorded, i % 2 ? &other : &phone);
    if (i == 200) clock.advance(std::chrono::seconds(2));
  }
  // A ping that is new but stamped 3 minutes off this computer's clock.
  fromPhone(stamped(PunchPacket::Kind::ping, 0, -180));
  settle([&] { return log.contains(LogCategory::punch, "ignored a stale or repeated"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pump();
  // The one datagram is the pong to the first sending, which was not taken out of the inbox. The
  // 400 repeats and the badly stamped ping added nothing on either port.
  EXPECT_EQ(phone.count() + other.count(), 1u);
  const auto linesStarting = [&](std::string_view start) {
    size_t count = 0;
    for (const auto& line : log.lines(LogCategory::punch)) count += line.starts_with(start);
    return count;
  };
  EXPECT_EQ(linesStarting("probe from "), 1u);
  EXPECT_EQ(linesStarting("ignored a stale or repeated punch datagram"), 1u);

  // Fresh pings from two ports in turn: every one answered, the probe line written once per 10 s.
  for (int i = 0; i < 6; ++i) fromPhone(nextPing(), i % 2 ? &other : &phone);
  // Seven is the earlier pong plus six new ones, counted over both ports.
  ASSERT_TRUE(settle([&] { return phone.count() + other.count() == 7; }));
  // Only 2 s have passed on the clock since the first probe line, so the 10 s window still holds
  // the next one back.
  EXPECT_EQ(linesStarting("probe from "), 1u);
  clock.advance(std::chrono::seconds(10));
  fromPhone(nextPing());
  ASSERT_TRUE(settle([&] { return linesStarting("probe from ") == 2; }));
}

TEST_F(PunchListenerTest, OnlyAnOpenStampedNowStartsAStream) {
  pair();
  listener->start();
  pump();
  // Each case has its own session number, so the session of the one stream handed over tells which
  // open was accepted.
  const struct {
    const char* what;
    PunchPacket open;
    bool accepted;
  } cases[] = {
      {"recorded 11 minutes ago", stamped(PunchPacket::Kind::open, 1, -660), false},
      {"stamped 3 minutes ahead", stamped(PunchPacket::Kind::open, 2, 180), false},
      {"not stamped", {PunchPacket::Kind::open, 3, 0, 0, {}}, false},
      {"stamped a second ago", stamped(PunchPacket::Kind::open, 4, -1), true},
  };
  for (const auto& c : cases) fromPhone(c.open);
  ASSERT_TRUE(settle([&] { return !handed.empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pump();
  ASSERT_EQ(handed.size(), 1u);
  for (const auto& c : cases) EXPECT_EQ(handed[0]->session() == c.open.session, c.accepted) << c.what;
  EXPECT_TRUE(log.contains(LogCategory::punch, "an open not stamped within 2 minutes of this computer's clock"));

  // The answer brings the stream nonce; the stream's datagrams are under the key drawn from it.
  const auto answers = phone.take();
  ASSERT_EQ(answers.size(), 1u);
  // The nonce can be read before anything is decoded, directly behind the header. It has to be,
  // since the key that decodes this answer is derived from it together with the channel key and
  // session 4.
  const std::string nonce = answers[0].substr(PunchPacket::kHeaderSize, kStreamNonceSize);
  const auto key = punchStreamKey(channelKey(), 4, nonce);
  ASSERT_TRUE(key);
  const auto answer = PunchPacket::decode(answers[0], *key, DeviceRole::mac);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, PunchPacket::Kind::ack);
  EXPECT_FALSE(PunchPacket::decode(answers[0], channelKey(), DeviceRole::mac)) << "not under the channel key";

  // The same open, recorded and sent again once its stream has ended, starts nothing.
  handed[0]->close();
  pump();
  ASSERT_EQ(listener->sessionCount(), 0u);
  // The stamp is still fresh, as the clock has not moved, and the session is no longer open.
  // Neither the 2 minute limit nor a live stream can stop this open, so the listener must remember
  // sessions it has already served.
  fromPhone(cases[3].open);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pump();
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(listener->sessionCount(), 0u);
}

TEST_F(PunchListenerTest, OurOwnDatagramsSentBackNeitherMoveNorHoldAStream) {
  pair();
  listener->start();
  pump();
  fromPhone(stamped(PunchPacket::Kind::open, 7));
  ASSERT_TRUE(settle([&] { return handed.size() == 1 && phone.count() == 1; }));
  const auto key = punchStreamKey(channelKey(), 7, phone.take()[0].substr(PunchPacket::kHeaderSize, kStreamNonceSize));
  ASSERT_TRUE(key);
  auto& stream = *handed[0];
  const PeerEndpoint phoneAt = phone.endpoint();
  Inbox reflector;
  // Returns this computer's own datagrams unchanged from another port. They are under the right
  // stream key but encoded for the mac role, and that is what keeps the listener from taking them
  // for the phone's.
  auto sendBack = [&] {
    for (const auto& datagram : phone.take()) reflector.socket->send(datagram, mac());
  };
  // Our data comes back from elsewhere, as if the phone had moved there.
  stream.send("challenge\n");
  ASSERT_TRUE(settle([&] { return phone.count() == 1; }));
  sendBack();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pump();
  EXPECT_EQ(stream.peer(), phoneAt) << "never moved to the reflector";

  // The phone acknowledges it and then says nothing; our keep-alives (one each 8 s) come back.
  phone.socket->send(PunchPacket{PunchPacket::Kind::ack, 7, 0, 1, {}}.encode(*key, DeviceRole::phone), mac());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pump();
  // Clears what arrived so far, so that the count of reflected datagrams starts with the
  // keep-alives.
  phone.take();
  size_t reflected = 0;
  auto secondsOfSilence = [&](int seconds) {
    // Goes second by second because each keep-alive must cross the real loopback and come back
    // before fake time moves on. A single jump of 29 s would leave no moment for a reflected copy
    // to arrive in between.
    for (int second = 0; second < seconds; ++second) {
      punch.advance(std::chrono::seconds(1));
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      reflected += phone.count();
      sendBack();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pump();
    }
  };
  secondsOfSilence(29);
  EXPECT_FALSE(stream.closed());
  // At one each 8 s, keep-alives leave at about 8, 16 and 24 s, which makes three within 29 s.
  EXPECT_GE(reflected, 3u);
  // Brings the silence to 31 s, past the limit of 30. Had a reflected keep-alive counted as a sign
  // of life, the last one, at about 24 s, would still be holding the stream open.
  secondsOfSilence(2);
  EXPECT_TRUE(stream.closed()) << "silent 30 s: the stream ends on time";
  EXPECT_TRUE(log.contains(LogCategory::punch, "punched stream closed: The connection to your Mac timed out."));
  EXPECT_EQ(stream.peer(), phoneAt);
  for (const auto& line : log.lines(LogCategory::punch)) EXPECT_EQ(line.find("peer moved"), std::string::npos) << line;
  EXPECT_TRUE(log.contains(LogCategory::punch, "dropped unauthenticated datagram"));
}

TEST_F(PunchListenerTest, OpensMakeStreamsPingsArePongedAndForgeriesCounted) {
  pair();
  listener->start();
  pump();
  fromPhone(stamped(PunchPacket::Kind::open, 7));
  ASSERT_TRUE(settle([&] { return handed.size() == 1 && phone.count() == 1; }));  // answered at once
  EXPECT_EQ(handed[0]->session(), 7u);
  phone.take();
  fromPhone(stamped(PunchPacket::Kind::open, 7));  // the repeat reaches the stream, which acks it
  ASSERT_TRUE(settle([&] { return phone.count() >= 1; }));
  // Data for session 8, which no open has started. It must not create a stream, so the session
  // count below stays at one.
  fromPhone({PunchPacket::Kind::data, 8, 1, 0, "x"});
  fromPhone(nextPing());
  fromPhone(nextPing());
  // Three datagrams are the answer to the repeated open, still in the inbox, and the two pongs.
  ASSERT_TRUE(settle([&] { return phone.count() >= 3; }));
  EXPECT_EQ(listener->sessionCount(), 1u);
  EXPECT_EQ(handed.size(), 1u);
  size_t probeLines = 0;
  for (const auto& line : log.lines(LogCategory::punch)) probeLines += line.rfind("probe from ", 0) == 0;
  EXPECT_EQ(probeLines, 1u);

  // Forged datagrams are logged once per 10 s, however many come.
  for (int i = 0; i < 11; ++i) phone.socket->send(std::string(60, 'f'), mac());
  ASSERT_TRUE(settle([&] { return log.contains(LogCategory::punch, "(1 so far"); }));
  // Lets all eleven forgeries be counted before the clock moves. The next line logged then reads
  // 12, the eleven plus the one sent after the window, though only the first of them was logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pump();
  clock.advance(std::chrono::seconds(10));
  phone.socket->send(std::string(60, 'f'), mac());
  ASSERT_TRUE(settle([&] { return log.contains(LogCategory::punch, "(12 so far"); }));
  const auto port = std::to_string(phone.socket->localPort());
  EXPECT_TRUE(log.contains(LogCategory::punch,
                           "dropped unauthenticated datagram (1 so far, latest 60 bytes from 127.0.0.1:" + port + ")"));
  size_t dropLines = 0;
  for (const auto& line : log.lines(LogCategory::punch)) dropLines += line.rfind("dropped", 0) == 0;
  EXPECT_EQ(dropLines, 2u);
}

TEST_F(PunchListenerTest, AFloodWaitingForThePunchThreadIsBounded) {
  pair();
  listener->start();
  pump();
  ASSERT_TRUE(listener->running());
  // The punch thread is held (nothing pumps it) while the socket's reader takes a flood in.
  constexpr int kFlood = 6000;
  for (int burst = 0; burst < kFlood / 100; ++burst) {
    for (int i = 0; i < 100; ++i) phone.socket->send(std::string(60, 'f'), mac());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Handles in one go what the inbox kept of the flood. What did not fit was discarded earlier and
  // does not reach the authentication check, so the logged total leaves it out.
  pump();
  clock.advance(std::chrono::seconds(10));
  phone.socket->send(std::string(60, 'f'), mac());
  ASSERT_TRUE(settle([&] {
    size_t lines = 0;
    for (const auto& line : log.lines(LogCategory::punch)) lines += line.rfind("dropped", 0) == 0;
    return lines == 2;
  }));
  std::string last;
  for (const auto& line : log.lines(LogCategory::punch))
    if (line.rfind("dropped", 0) == 0) last = line;
  // Reads the number behind the bracket, as in "(12 so far"; stol stops at the space.
  const long handled = std::stol(last.substr(last.find('(') + 1));
  EXPECT_GE(handled, 2);
  // The extra one is the datagram sent after the flood, when the inbox had been emptied. The bound
  // shows something only as long as kFlood is larger than kMostDatagrams.
  EXPECT_LE(handled, static_cast<long>(DatagramInbox::kMostDatagrams) + 1) << last;
}

TEST_F(PunchListenerTest, FollowsTheStoredPairingAndBoundsSessionsAndPings) {
  pair();
  std::vector<std::string> many;
  // The same address 40 times, so that one socket receives every ping. The limit of 16 therefore
  // applies to list entries, and repeated ones are not merged.
  for (int i = 0; i < 40; ++i) many.push_back("127.0.0.1:" + std::to_string(phone.socket->localPort()));
  publishPhone(many, std::nullopt);
  listener->start();
  ASSERT_TRUE(settle([&] { return !listener->peerCandidates().empty(); }));
  punch.advance(PunchListener::kTick);
  ASSERT_TRUE(settle([&] { return phone.count() >= 16; }));
  EXPECT_EQ(listener->pingsSent(), 16u);  // a record listing 40 endpoints gets 16 pings

  // Twenty valid opens with different sessions: the first sixteen fill the table and the other
  // four get no stream.
  for (uint64_t session = 1; session <= 20; ++session) fromPhone(stamped(PunchPacket::Kind::open, session));
  ASSERT_TRUE(settle([&] { return handed.size() == 16; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pump();
  EXPECT_EQ(listener->sessionCount(), 16u);

  store.clear();  // unpaired: streams end, pinging stops, the key is gone
  pump();
  EXPECT_EQ(listener->sessionCount(), 0u);
  EXPECT_TRUE(listener->peerCandidates().empty());
  EXPECT_EQ(pingsIn(std::chrono::seconds(25)), 0u);

  pair();  // paired again (same phone): the key comes back without a restart
  pump();
  // This open carries a new stamp, so neither its age nor an identical copy gives it away. It is
  // refused because session 3 was used before, and that memory has to outlast unpairing, since the
  // same phone brings back the same channel key.
  fromPhone(stamped(PunchPacket::Kind::open, 3));   // closed a moment ago: a replay
  fromPhone(stamped(PunchPacket::Kind::open, 30));  // new
  // Sixteen streams from before plus the new one; handed keeps the closed ones too, while the
  // session count covers only the live one.
  ASSERT_TRUE(settle([&] { return handed.size() == 17; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pump();
  EXPECT_EQ(handed.back()->session(), 30u);
  EXPECT_EQ(listener->sessionCount(), 1u);
}

}  // namespace
}  // namespace halyard
