#include "halyard/phonelink/rendezvous/candidate_publisher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "halyard/phonelink/rendezvous/fake_peer_cloud.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

class CandidatePublisherTest : public ::testing::Test {
 protected:
  testkit::FakeSecretStore secrets;
  SecretStoreVault vault{secrets};
  DeviceIdentity identity{vault};
  FakePeerCloud records;
  PairingCloud cloud{records};
  testkit::FakeClock clock;
  testkit::HalyardLogCapture log;
  CandidatePublisher publisher{identity, clock, "studio"};

  std::vector<std::string> storedEndpoints() const {
    return PeerRecord::fromRecord(*records.stored("peer-mac"))->endpointList;
  }
};

TEST_F(CandidatePublisherTest, WritesLocalAddressesThenTheReflexiveEndpoint) {
  const auto list = candidateList(53011, PeerEndpoint{"203.0.113.5", 61000}, {"192.168.1.20"});
  EXPECT_EQ(list, (std::vector<std::string>{"192.168.1.20:53011", "203.0.113.5:61000"}));
  EXPECT_EQ(candidateList(1, std::nullopt, {}), std::vector<std::string>{});
  publisher.publish(list, cloud);
  EXPECT_EQ(storedEndpoints(), list);
  EXPECT_TRUE(log.contains(LogCategory::punch, "published candidates: 192.168.1.20:53011,203.0.113.5:61000"));

  publisher.publish({}, cloud);  // an empty list is written as such
  ASSERT_TRUE(records.stored("peer-mac")->fields.count("endpoints"));
  EXPECT_TRUE(storedEndpoints().empty());
}

TEST_F(CandidatePublisherTest, WithAPairingTheEndpointsAreVouchedFor) {
  testkit::TempDir dir;
  SettingsDefaults defaults{dir.path() / "defaults.conf"};
  EventBus bus;
  PairingStore store{defaults, bus, identity};
  const auto phone = crypto::x25519::generate().value();
  store.save({"pocket", DeviceRole::phone, std::string(crypto::view(phone.publicKey)), 0});
  CandidatePublisher paired{identity, clock, "studio", &store};
  paired.publish({"192.168.1.20:53011"}, cloud);
  const auto mac = PeerRecord::fromRecord(*records.stored("peer-mac"));
  ASSERT_TRUE(mac);
  // The phone checks it with the channel key it derives itself.
  const auto key = PairingCrypto::derive(phone.privateKey, mac->pubKeyAgreement)->channelKey;
  EXPECT_TRUE(endpointsVouched(key, *mac, DeviceRole::mac));
  EXPECT_EQ(mac->endpointsAt, mac->heartbeatAt);

  publisher.publish({"192.168.1.20:53011"}, cloud);  // no pairing to vouch with
  EXPECT_FALSE(endpointsVouched(key, *PeerRecord::fromRecord(*records.stored("peer-mac")), DeviceRole::mac));
}

TEST_F(CandidatePublisherTest, ListsArrivingDuringAWriteCollapseIntoOneFollowUp) {
  records.holdSaves(true);
  std::thread first([&] { publisher.publish({"10.0.0.1:1"}, cloud); });
  records.waitForHeldSaves(1);
  publisher.publish({"10.0.0.2:2"}, cloud);  // these return at once: a write is under way
  publisher.publish({"10.0.0.3:3"}, cloud);
  publisher.publish({"10.0.0.4:4"}, cloud);
  records.releaseSaves();
  first.join();
  const auto saves = records.saves();
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(std::get<CloudStringList>(saves[1].fields.at("endpoints")), (CloudStringList{"10.0.0.4:4"}));
  EXPECT_EQ(storedEndpoints(), (std::vector<std::string>{"10.0.0.4:4"}));
}

TEST_F(CandidatePublisherTest, LeavesTheApprovalAndDialRequestAlone) {
  PeerRecord pairing;
  pairing.deviceName = "studio";
  pairing.pubKeyAgreement = "a";
  pairing.pubKeySigning = "s";
  pairing.approvedAt = 10;
  pairing.connectRequestedAt = 20;
  ASSERT_TRUE(cloud.publish(pairing, PeerRecord::approval | PeerRecord::connectRequest).ok());
  publisher.publish({"10.0.0.1:1"}, cloud);
  auto read = PeerRecord::fromRecord(*records.stored("peer-mac"));
  EXPECT_EQ(read->approvedAt, 10);
  EXPECT_EQ(read->connectRequestedAt, 20);
  EXPECT_EQ(read->pubKeyAgreement.size(), 32u);
}

TEST_F(CandidatePublisherTest, AFailedWriteOrMissingKeysAreLogged) {
  records.setOffline(true);
  publisher.publish({"10.0.0.1:1"}, cloud);
  EXPECT_TRUE(log.contains(LogCategory::punch, "publishing candidates failed: The rendezvous server could not be reached."));
  records.setOffline(false);

  UnreachableVault broken;
  DeviceIdentity noKeys(broken);
  CandidatePublisher failing(noKeys, clock, "studio");
  failing.publish({"10.0.0.1:1"}, cloud);
  EXPECT_TRUE(log.contains(LogCategory::punch, "no keypair on this device — cannot publish candidates"));
  EXPECT_TRUE(records.saves().size() == 1u);  // only the offline attempt reached the store
}

// A key store that is unreachable for its first read, which waits until the test lets it go.
class GatedVault final : public IdentityVault {
 public:
  explicit GatedVault(IdentityVault& inner) : inner_(inner) {}
  VaultRead read(std::string_view account) override {
    std::unique_lock lock(mutex_);
    if (first_) {
      first_ = false;
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      return {vault_status::kNotAvailable, {}};
    }
    lock.unlock();
    return inner_.read(account);
  }
  int32_t add(std::string_view account, std::string_view bytes) override { return inner_.add(account, bytes); }
  void waitUntilReading() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  IdentityVault& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool first_ = true, waiting_ = false, released_ = false;
};

TEST_F(CandidatePublisherTest, AListQueuedDuringAKeyFailureIsStillWritten) {
  GatedVault gated(vault);
  DeviceIdentity gatedIdentity(gated);
  CandidatePublisher gatedPublisher(gatedIdentity, clock, "studio");
  std::thread first([&] { gatedPublisher.publish({"10.0.0.1:1"}, cloud); });
  gated.waitUntilReading();
  gatedPublisher.publish({"10.0.0.2:2"}, cloud);  // queued behind the write waiting for its keys
  gated.release();
  first.join();
  EXPECT_TRUE(log.contains(LogCategory::punch, "no keypair on this device — cannot publish candidates"));
  ASSERT_EQ(records.saves().size(), 1u);
  EXPECT_EQ(storedEndpoints(), (std::vector<std::string>{"10.0.0.2:2"}));
}

}  // namespace
}  // namespace halyard
