#include "halyard/phonelink/pairing_session.h"

#include <gtest/gtest.h>

#include "halyard/phonelink/fake_peer_cloud.h"
#include "halyard/phonelink/webdav_peer_cloud.h"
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

// The phone's side: its own keys, and its record written straight into the store.
struct TestPhone {
  crypto::KeyPair keys = *crypto::x25519::generate();

  CloudRecord record(double heartbeat, std::optional<double> approvedAt) const {
    PeerRecord record;
    record.deviceName = "pocket";
    record.role = DeviceRole::phone;
    record.pubKeyAgreement = raw(keys.publicKey);
    record.pubKeySigning = std::string(32, 's');
    record.heartbeatAt = heartbeat;
    record.approvedAt = approvedAt;
    CloudRecord stored{kDevicePeerType, "peer-phone", {}, {}};
    record.write(PeerRecord::identity | PeerRecord::approval, stored);
    return stored;
  }
  void publish(FakePeerCloud& cloud, double heartbeat, std::optional<double> approvedAt = {}) const {
    cloud.put(record(heartbeat, approvedAt));
  }
};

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
  std::string code() {
    return PairingCrypto::shortCode(raw(identity.loadKey()->publicKey), raw(phone.keys.publicKey));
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
    phone.publish(fresh, now() - age);
    attempt.start();
    pump();
    if (age < PairingSession::kFreshSeconds) {
      EXPECT_EQ(attempt.phase(), (PairingPhase{Kind::peerFound, "pocket", code(), {}}));
    } else {
      EXPECT_EQ(attempt.phase().kind, Kind::waitingForPeer);
    }
    attempt.cancel();
  }
  EXPECT_TRUE(log.contains(LogCategory::pairing, "peer 'pocket' found (heartbeat fresh)"));
  EXPECT_TRUE(log.contains(LogCategory::pairing, "peer 'pocket' found (heartbeat stale)"));
  EXPECT_TRUE(log.contains(LogCategory::pairing, "published mac record; waiting for phone"));
}

TEST_F(PairingSessionTest, ThePhoneApprovingFirstWaitsForTheApprovalHere) {
  std::vector<Kind> seen;
  session.onPhase = [&](const PairingPhase& phase) { seen.push_back(phase.kind); };
  session.start();
  pump();
  EXPECT_EQ(session.phase().kind, Kind::waitingForPeer);
  EXPECT_FALSE(macRecord()->approvedAt);

  phone.publish(records, now(), now());
  nextPoll();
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

TEST_F(PairingSessionTest, ANewPhoneKeyShowsItsCodeAgainAndWithdrawsTheApproval) {
  session.start();
  pump();
  phone.publish(records, now(), now());
  nextPoll();
  session.approve();
  pump();
  const auto approvedKey = raw(phone.keys.publicKey);

  TestPhone other;  // a different key under the same name, approving at once
  other.publish(records, now(), now());
  nextPoll();
  const auto newCode = PairingCrypto::shortCode(raw(identity.loadKey()->publicKey), raw(other.keys.publicKey));
  EXPECT_EQ(session.phase(), (PairingPhase{Kind::peerFound, "pocket", newCode, {}}));
  EXPECT_FALSE(macRecord()->approvedAt);
  EXPECT_FALSE(store.load());

  session.approve();
  pump();
  nextPoll();
  ASSERT_EQ(session.phase().kind, Kind::paired);
  EXPECT_EQ(store.load()->pubKeyAgreement, raw(other.keys.publicKey));
  EXPECT_NE(store.load()->pubKeyAgreement, approvedKey);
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

TEST_F(PairingSessionTest, UnpairForgetsThePhoneAndBothRecordsButKeepsTheKeys) {
  const auto keyBefore = identity.loadKey()->publicKey;
  session.start();
  pump();
  phone.publish(records, now(), now());
  nextPoll();
  session.approve();
  pump();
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
  // The phone reads the Mac's key from the collection and shows the same code.
  EXPECT_EQ(PairingCrypto::shortCode(mac->pubKeyAgreement, raw(phone.keys.publicKey)), code());

  server.put("peer-phone.json", cloudRecordToJson(phone.record(now(), now())));
  nextPoll();
  ASSERT_EQ(attempt.phase(), (PairingPhase{Kind::peerFound, "pocket", code(), {}}));
  attempt.approve();
  pump();
  server.put("peer-phone.json", cloudRecordToJson(phone.record(now(), now())));
  nextPoll();
  EXPECT_EQ(attempt.phase().kind, Kind::paired);
  EXPECT_EQ(store.load()->pubKeyAgreement, raw(phone.keys.publicKey));
}

}  // namespace
}  // namespace halyard
