#include "halyard/phonelink/rendezvous/pairing_session.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "halyard/phonelink/rendezvous/fake_peer_cloud.h"
#include "halyard/phonelink/rendezvous/pairing_exchange.h"
#include "halyard/phonelink/rendezvous/webdav_peer_cloud.h"
#include "testkit/halyard/webdav_server.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using Kind = PairingPhase::Kind;

std::string raw(const crypto::Key32& key) { return std::string(key.begin(), key.end()); }

// The phone's side: its own keys and its part of the pairing exchange, its record written
// straight into the store after it has read the Mac's.
struct TestPhone {
  crypto::KeyPair keys = *crypto::x25519::generate();
  PairingExchange exchange{DeviceRole::phone, raw(keys.publicKey)};

  TestPhone() { EXPECT_TRUE(exchange.begin()); }

  CloudRecord record(double heartbeat, std::optional<double> approvedAt) const {
    PeerRecord record;
    record.deviceName = "pocket";
    record.role = DeviceRole::phone;
    record.pubKeyAgreement = raw(keys.publicKey);
    record.pubKeySigning = std::string(32, 's');
    record.heartbeatAt = heartbeat;
    record.approvedAt = approvedAt;
    exchange.writeTo(record);
    CloudRecord stored{kDevicePeerType, "peer-phone", {}, {}};
    record.write(PeerRecord::identity | PeerRecord::approval | PeerRecord::exchange, stored);
    return stored;
  }
  void publish(FakePeerCloud& cloud, double heartbeat, std::optional<double> approvedAt = {}) {
    if (const auto mac = cloud.stored("peer-mac")) (void)exchange.observe(*PeerRecord::fromRecord(*mac), true);
    cloud.put(record(heartbeat, approvedAt));
  }
};

// The code as it was before the exchange: SHA-256 of the two static keys, lower first.
std::string staticKeyCode(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  const auto digest = crypto::sha256(std::string(a) + std::string(b));
  const uint32_t value = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3];
  char text[8];
  std::snprintf(text, sizeof text, "%06u", value % 1000000u);
  return text;
}

// The first of a counted run of candidates whose code is `target`, as an attacker grinds them.
template <class CodeOf>
std::optional<std::string> grind(std::string_view target, CodeOf codeOf) {
  for (uint64_t i = 0; i < 40'000'000; ++i) {
    const auto digest = crypto::sha256("candidate " + std::to_string(i));
    std::string candidate(digest.begin(), digest.end());
    if (codeOf(candidate) == target) return candidate;
  }
  return std::nullopt;
}

class PairingSessionTest : public ::testing::Test {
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
  testkit::ManualExecutor main{clock};
  testkit::QueuedWorkers workers;
  testkit::HalyardLogCapture log;
  PairingSession session{{cloud, identity, store, clock, main, workers, "studio"}};
  TestPhone phone;

  double now() const { return referenceSeconds(clock.wallNow()); }
  void pump() {
    while (workers.drain() + main.runPending() > 0) {
    }
  }
  // Waits one poll period and lets the poll and its publish run.
  void nextPoll() {
    main.advance(PairingSession::kPollPeriod);
    pump();
  }
  // The code from both records, computed as the phone would from what it reads.
  std::string code() {
    const auto phoneRecord = PeerRecord::fromRecord(*records.stored("peer-phone"));
    return PairingCrypto::shortCode(raw(identity.loadKey()->publicKey), phoneRecord->pubKeyAgreement,
                                    macRecord()->pairingNonce, phoneRecord->pairingNonce);
  }
  std::optional<PeerRecord> macRecord() const {
    auto stored = records.stored("peer-mac");
    return stored ? PeerRecord::fromRecord(*stored) : std::nullopt;
  }
};

TEST_F(PairingSessionTest, APhoneIsFoundOnlyWhileItsHeartbeatIsFresh) {
  for (double age : {119.0, 120.0}) {
    FakePeerCloud fresh;
    PairingCloud freshCloud(fresh);
    PairingSession attempt({freshCloud, identity, store, clock, main, workers, "studio"});
    TestPhone device;
    attempt.start();
    pump();
    // As old as `age` when the next poll reads it.
    device.publish(fresh, now() + std::chrono::duration<double>(PairingSession::kPollPeriod).count() - age);
    main.advance(PairingSession::kPollPeriod);
    pump();
    if (age < PairingSession::kFreshSeconds) {
      EXPECT_EQ(attempt.phase().kind, Kind::peerFound);
      EXPECT_EQ(attempt.phase().name, "pocket");
    } else {
      EXPECT_EQ(attempt.phase().kind, Kind::waitingForPeer);
    }
    attempt.cancel();
  }
  EXPECT_TRUE(log.contains(LogCategory::pairing, "peer 'pocket' found (heartbeat fresh)"));
  EXPECT_TRUE(log.contains(LogCategory::pairing, "peer 'pocket' found (heartbeat stale)"));
  EXPECT_TRUE(log.contains(LogCategory::pairing, "published mac record; waiting for phone"));
}

TEST_F(PairingSessionTest, TheNonceIsRevealedOnlyOnceThePhoneHasCommitted) {
  session.start();
  pump();
  nextPoll();
  const auto committed = macRecord();
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->pairingCommitment.size(), 32u);
  EXPECT_TRUE(committed->pairingNonce.empty());
  EXPECT_EQ(session.phase().kind, Kind::waitingForPeer);

  phone.publish(records, now());
  nextPoll();
  const auto revealed = macRecord();
  EXPECT_EQ(revealed->pairingCommitment, committed->pairingCommitment);
  EXPECT_EQ(revealed->pairingAnswers, phone.exchange.ownCommitment());
  EXPECT_EQ(PairingCrypto::commitment(DeviceRole::mac, revealed->pubKeyAgreement, revealed->pairingNonce),
            committed->pairingCommitment);
  ASSERT_EQ(session.phase(), (PairingPhase{Kind::peerFound, "pocket", code(), {}}));
  phone.publish(records, now());
  EXPECT_EQ(phone.exchange.code(), session.phase().code) << "both devices show one code";
}

TEST_F(PairingSessionTest, BothSidesMeetAgainAfterTheMacStartsOver) {
  session.start();
  pump();
  phone.publish(records, now());
  nextPoll();
  ASSERT_EQ(session.phase().kind, Kind::peerFound);

  // Try Again here while the phone still holds the old exchange, its nonce revealed.
  session.cancel();
  session.start();
  pump();
  for (int round = 0; round < 4 && !(phone.exchange.verified() && session.phase().kind == Kind::peerFound); ++round) {
    phone.publish(records, now());
    nextPoll();
  }
  ASSERT_EQ(session.phase().kind, Kind::peerFound);
  ASSERT_TRUE(phone.exchange.verified());
  EXPECT_EQ(phone.exchange.code(), session.phase().code);
  session.approve();
  pump();
  phone.publish(records, now(), now());
  nextPoll();
  EXPECT_EQ(session.phase().kind, Kind::paired);
}

TEST_F(PairingSessionTest, AKeyGroundAgainstTheStaticKeysCannotReachTheShownCode) {
  // The store knows the Mac's key ahead of time and grinds a phone key whose code with it is the
  // one the real phone shows, as it could while the code came from the two keys alone.
  const std::string target = "123456";
  const std::string macKey = raw(identity.loadKey()->publicKey);
  const auto ground = grind(target, [&](const std::string& key) { return staticKeyCode(macKey, key); });
  ASSERT_TRUE(ground);
  ASSERT_EQ(staticKeyCode(macKey, *ground), target);

  PairingExchange attacker(DeviceRole::phone, *ground);
  ASSERT_TRUE(attacker.begin());
  session.start();
  pump();
  const auto publishAttacker = [&] {
    (void)attacker.observe(*macRecord(), true);
    PeerRecord record;
    record.deviceName = "pocket";
    record.role = DeviceRole::phone;
    record.pubKeyAgreement = *ground;
    record.pubKeySigning = std::string(32, 's');
    record.heartbeatAt = now();
    attacker.writeTo(record);
    CloudRecord stored{kDevicePeerType, "peer-phone", {}, {}};
    record.write(PeerRecord::identity | PeerRecord::exchange, stored);
    records.put(stored);
  };
  publishAttacker();
  nextPoll();
  ASSERT_EQ(session.phase().kind, Kind::peerFound);
  EXPECT_NE(session.phase().code, target);

  // Knowing the Mac's nonce now, it grinds a nonce of its own that would give the code, and
  // reveals that instead: the Mac finds it does not match the commitment and starts over.
  const std::string macNonce = macRecord()->pairingNonce;
  const std::string macCommitment = macRecord()->pairingCommitment;
  const auto nonce =
      grind(target, [&](const std::string& n) { return PairingCrypto::shortCode(macKey, *ground, macNonce, n); });
  ASSERT_TRUE(nonce);
  PeerRecord forged = *PeerRecord::fromRecord(*records.stored("peer-phone"));
  forged.pairingNonce = *nonce;
  forged.heartbeatAt = now();
  CloudRecord stored{kDevicePeerType, "peer-phone", {}, {}};
  forged.write(PeerRecord::identity | PeerRecord::exchange, stored);
  records.put(stored);
  session.approve();
  pump();
  nextPoll();
  EXPECT_EQ(session.phase().kind, Kind::waitingForPeer);
  EXPECT_NE(session.phase().code, target);
  EXPECT_NE(macRecord()->pairingCommitment, macCommitment) << "a new exchange takes a new nonce";
  EXPECT_TRUE(macRecord()->pairingNonce.empty());
  EXPECT_FALSE(macRecord()->approvedAt) << "the approval went with the old exchange";
  EXPECT_TRUE(log.contains(LogCategory::pairing, "pairing exchange starts over"));
  EXPECT_FALSE(store.load());
}

TEST_F(PairingSessionTest, ThePhoneApprovingFirstWaitsForTheApprovalHere) {
  std::vector<Kind> seen;
  session.onPhase = [&](const PairingPhase& phase) { seen.push_back(phase.kind); };
  session.start();
  pump();
  EXPECT_EQ(session.phase().kind, Kind::waitingForPeer);
  EXPECT_FALSE(macRecord()->approvedAt);

  phone.publish(records, now());
  nextPoll();
  phone.publish(records, now(), now());
  nextPoll();
  EXPECT_EQ(session.phase(), (PairingPhase{Kind::peerFound, "pocket", code(), {}}));
  EXPECT_FALSE(store.load());

  session.approve();
  EXPECT_EQ(session.phase(), (PairingPhase{Kind::waitingForPeerApproval, "pocket", code(), {}}));
  pump();
  EXPECT_TRUE(macRecord()->approvedAt);  // published at once, not at the next poll
  phone.publish(records, now(), now());
  nextPoll();
  EXPECT_EQ(session.phase(), (PairingPhase{Kind::paired, "pocket", {}, {}}));
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.load()->pubKeyAgreement, raw(phone.keys.publicKey));
  EXPECT_TRUE(log.contains(LogCategory::pairing, "paired with 'pocket'"));
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::initializing, Kind::waitingForPeer, Kind::peerFound,
                                     Kind::waitingForPeerApproval, Kind::paired}));
  session.cancel();
  EXPECT_EQ(session.phase().kind, Kind::paired);
  EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST_F(PairingSessionTest, AStaleHeartbeatOrAnOldApprovalBlocksFinishing) {
  const double started = now();
  session.start();
  pump();
  phone.publish(records, now());
  nextPoll();
  session.approve();
  pump();
  phone.publish(records, now());
  clock.advance(std::chrono::seconds(200));
  phone.publish(records, now() - 130, now());  // approved, but not heard from for 130 s
  nextPoll();
  EXPECT_EQ(session.phase().kind, Kind::waitingForPeerApproval);
  // An approval from before this attempt (start less two minutes) is not this attempt's.
  phone.publish(records, now(), started - 121);
  nextPoll();
  EXPECT_EQ(session.phase().kind, Kind::waitingForPeerApproval);
  phone.publish(records, now(), now());
  nextPoll();
  EXPECT_EQ(session.phase().kind, Kind::paired);
}

TEST_F(PairingSessionTest, AnotherPhoneCommitmentStartsOverAndWithdrawsTheApproval) {
  session.start();
  pump();
  phone.publish(records, now());
  nextPoll();
  session.approve();
  pump();
  ASSERT_TRUE(macRecord()->approvedAt);
  const auto firstCommitment = macRecord()->pairingCommitment;

  TestPhone other;  // a different key under the same name, approving at once
  other.publish(records, now(), now());
  nextPoll();
  EXPECT_EQ(session.phase().kind, Kind::waitingForPeer);
  EXPECT_FALSE(macRecord()->approvedAt);
  EXPECT_NE(macRecord()->pairingCommitment, firstCommitment);
  EXPECT_FALSE(store.load());

  // The new phone's exchange runs from the start: it sees the Mac's new commitment.
  ASSERT_TRUE(other.exchange.begin());
  other.publish(records, now());
  nextPoll();
  ASSERT_EQ(session.phase().kind, Kind::peerFound);
  session.approve();
  pump();
  other.publish(records, now(), now());
  nextPoll();
  ASSERT_EQ(session.phase().kind, Kind::paired);
  EXPECT_EQ(store.load()->pubKeyAgreement, raw(other.keys.publicKey));
}

TEST_F(PairingSessionTest, AnExchangeThatKeepsStartingOverStopsAndSaysSo) {
  session.start();
  pump();
  // Whoever writes the phone's record answers every reveal with a commitment of its own.
  int polls = 0;
  for (; polls < 20 && session.phase().kind != Kind::failed; ++polls) {
    TestPhone impostor;
    impostor.publish(records, now());
    nextPoll();
  }
  size_t restarts = 0;
  for (const auto& line : log.lines(LogCategory::pairing)) restarts += line.starts_with("pairing exchange starts over");
  EXPECT_EQ(restarts, static_cast<size_t>(PairingSession::kMostRestarts));
  ASSERT_EQ(session.phase(), (PairingPhase{Kind::failed, {}, {}, kPairingInterferedMessage}));
  EXPECT_FALSE(store.load());
  const size_t saves = records.saves().size();
  nextPoll();
  EXPECT_EQ(records.saves().size(), saves) << "the attempt has ended";

  session.cancel();  // Try Again: a new attempt with its own count, which the real phone joins
  session.start();
  pump();
  for (int round = 0; round < 4 && session.phase().kind != Kind::peerFound; ++round) {
    phone.publish(records, now());
    nextPoll();
  }
  EXPECT_EQ(session.phase().kind, Kind::peerFound);
}

TEST_F(PairingSessionTest, StartRunsOneAttemptAndAFailedOneWaitsForCancel) {
  records.setOffline(true);
  session.start();
  session.start();
  pump();
  EXPECT_EQ(session.phase(), (PairingPhase{Kind::failed, {}, {}, "The rendezvous server could not be reached."}));
  records.setOffline(false);
  session.start();
  pump();
  EXPECT_EQ(session.phase().kind, Kind::failed);
  EXPECT_TRUE(records.saves().empty());
  session.cancel();
  EXPECT_EQ(session.phase().kind, Kind::idle);
  session.start();
  session.start();
  pump();
  EXPECT_EQ(session.phase().kind, Kind::waitingForPeer);
  EXPECT_EQ(records.saves().size(), 2u);  // the first publish, and the first poll's
  EXPECT_EQ(main.pendingTimers(), 1u);   // one loop polling
}

TEST_F(PairingSessionTest, NoAccountWritesNothing) {
  records.setAccountStatus(CloudAccountStatus::noAccount);
  session.start();
  pump();
  EXPECT_EQ(session.phase(), (PairingPhase{Kind::noICloud, {}, {}, kNoRendezvousMessage}));
  EXPECT_TRUE(records.saves().empty());
}

TEST_F(PairingSessionTest, AnAccountThatCannotBeUsedSaysWhy) {
  const struct {
    CloudAccountStatus status;
    const char* message;
  } cases[] = {
      {CloudAccountStatus::temporarilyUnavailable, kRendezvousUnreachableMessage},
      {CloudAccountStatus::restricted, kRendezvousRefusedMessage},
      {CloudAccountStatus::couldNotDetermine, kRendezvousUnknownMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cloudAccountStatusName(c.status));
    records.setAccountStatus(c.status);
    session.cancel();
    session.start();
    pump();
    EXPECT_EQ(session.phase(), (PairingPhase{Kind::noICloud, {}, {}, c.message}));
    EXPECT_TRUE(records.saves().empty());
  }
}

TEST_F(PairingSessionTest, UnpairForgetsThePhoneAndBothRecordsButKeepsTheKeys) {
  const auto keyBefore = identity.loadKey()->publicKey;
  session.start();
  pump();
  phone.publish(records, now(), now());
  nextPoll();
  session.approve();
  pump();
  phone.publish(records, now(), now());
  nextPoll();
  ASSERT_EQ(session.phase().kind, Kind::paired);
  session.unpair();
  pump();
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(records.stored("peer-mac"));
  EXPECT_FALSE(records.stored("peer-phone"));
  EXPECT_EQ(identity.loadKey()->publicKey, keyBefore);
  EXPECT_EQ(session.phase().kind, Kind::paired);
  session.start();
  EXPECT_EQ(session.phase().kind, Kind::initializing);
}

TEST_F(PairingSessionTest, PairsThroughAWebDavRendezvous) {
  testkit::WebDavServer server("ann", "pw");
  WebDavPeerCloud dav({server.collectionURL(), "ann", "pw"});
  PairingCloud davCloud(dav);
  PairingSession attempt({davCloud, identity, store, clock, main, workers, "studio"});
  attempt.start();
  pump();
  ASSERT_EQ(attempt.phase().kind, Kind::waitingForPeer);
  ASSERT_TRUE(server.file("peer-mac.json"));
  auto mac = PeerRecord::fromRecord(*cloudRecordFromJson(*server.file("peer-mac.json"), "peer-mac"));
  ASSERT_TRUE(mac);
  EXPECT_TRUE(mac->pairingNonce.empty());
  const auto phoneRound = [&](std::optional<double> approvedAt) {
    auto stored = cloudRecordFromJson(*server.file("peer-mac.json"), "peer-mac");
    (void)phone.exchange.observe(*PeerRecord::fromRecord(*stored), true);
    server.put("peer-phone.json", cloudRecordToJson(phone.record(now(), approvedAt)));
  };
  phoneRound(now());
  nextPoll();
  ASSERT_EQ(attempt.phase().kind, Kind::peerFound);
  phoneRound(now());
  ASSERT_TRUE(phone.exchange.verified());
  EXPECT_EQ(attempt.phase().code, phone.exchange.code());
  attempt.approve();
  pump();
  nextPoll();
  EXPECT_EQ(attempt.phase().kind, Kind::paired);
  EXPECT_EQ(store.load()->pubKeyAgreement, raw(phone.keys.publicKey));
}

}  // namespace
}  // namespace halyard
