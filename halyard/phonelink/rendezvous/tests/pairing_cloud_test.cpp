#include "halyard/phonelink/pairing_cloud.h"

#include <gtest/gtest.h>

#include "halyard/phonelink/fake_peer_cloud.h"

namespace halyard {
namespace {

PeerRecord macPeer() {
  PeerRecord peer;
  peer.deviceName = "studio";
  peer.role = DeviceRole::mac;
  peer.pubKeyAgreement = std::string(32, '\x01');
  peer.pubKeySigning = std::string(32, '\x02');
  peer.heartbeatAt = 1000;
  return peer;
}

CloudRecord phoneRecord() {
  CloudRecord record{kDevicePeerType, "peer-phone", {}, {}};
  record.fields["deviceName"] = std::string("pocket");
  record.fields["role"] = std::string("phone");
  record.fields["pubKeyAgreement"] = CloudBytes{std::string(32, 'a')};
  record.fields["pubKeySigning"] = CloudBytes{std::string(32, 'b')};
  record.fields["heartbeatAt"] = CloudDate{500};
  return record;
}

TEST(PairingCloud, FirstPublishCreatesTheRecordWithIdentityAndChosenFields) {
  FakePeerCloud store;
  PairingCloud cloud(store);
  auto peer = macPeer();
  peer.approvedAt = 990;
  peer.endpointList = {"10.0.0.2:4000"};
  ASSERT_TRUE(cloud.publish(peer, PeerRecord::identity | PeerRecord::approval).ok());
  auto stored = store.stored("peer-mac");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->recordType, "DevicePeer");
  EXPECT_EQ(stored->fields.size(), 6u);  // five identity fields and approvedAt; no endpoints
  auto read = PeerRecord::fromRecord(*stored);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->approvedAt, 990);
  EXPECT_TRUE(read->endpointList.empty());
  EXPECT_EQ(read->deviceName, "studio");
}

TEST(PairingCloud, EachWriterKeepsTheOthersFields) {
  FakePeerCloud store;
  PairingCloud cloud(store);
  auto pairing = macPeer();
  pairing.approvedAt = 990;
  ASSERT_TRUE(cloud.publish(pairing, 3).ok());
  auto publisher = macPeer();
  publisher.heartbeatAt = 1010;
  publisher.endpointList = {"192.168.1.4:5000", "203.0.113.9:6000"};
  ASSERT_TRUE(cloud.publish(publisher, 5).ok());
  auto read = PeerRecord::fromRecord(*store.stored("peer-mac"));
  EXPECT_EQ(read->approvedAt, 990);
  EXPECT_EQ(read->endpointList, publisher.endpointList);
  EXPECT_EQ(read->heartbeatAt, 1010);

  auto withdrawn = macPeer();  // approval published without a date removes it
  ASSERT_TRUE(cloud.publish(withdrawn, 3).ok());
  read = PeerRecord::fromRecord(*store.stored("peer-mac"));
  EXPECT_FALSE(read->approvedAt);
  EXPECT_EQ(read->endpointList, publisher.endpointList);
}

TEST(PairingCloud, FetchReadsTheOtherRolesRecord) {
  FakePeerCloud store;
  PairingCloud cloud(store);
  auto none = cloud.fetch(DeviceRole::mac);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  store.put(phoneRecord());
  auto phone = cloud.fetch(DeviceRole::mac);
  ASSERT_TRUE(phone.ok() && *phone);
  EXPECT_EQ((*phone)->deviceName, "pocket");
  EXPECT_EQ((*phone)->role, DeviceRole::phone);
  ASSERT_TRUE(cloud.publish(macPeer(), 1).ok());
  auto mac = cloud.fetch(DeviceRole::phone);
  ASSERT_TRUE(mac.ok() && *mac);
  EXPECT_EQ((*mac)->role, DeviceRole::mac);

  store.setOffline(true);
  auto offline = cloud.fetch(DeviceRole::mac);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().code, CloudError::networkFailure);
}

TEST(PeerRecord, RecordsThatDoNotReadGiveNothing) {
  struct Case {
    const char* what;
    std::function<void(CloudRecord&)> change;
    bool reads;
  };
  const Case cases[] = {
      {"complete", [](CloudRecord&) {}, true},
      {"unknown role", [](CloudRecord& r) { r.fields["role"] = std::string("tablet"); }, false},
      {"missing name", [](CloudRecord& r) { r.fields.erase("deviceName"); }, false},
      {"key as text", [](CloudRecord& r) { r.fields["pubKeySigning"] = std::string("k"); }, false},
      {"heartbeat as text", [](CloudRecord& r) { r.fields["heartbeatAt"] = std::string("now"); }, false},
      {"mistyped optional fields", [](CloudRecord& r) {
         r.fields["approvedAt"] = std::string("yes");
         r.fields["endpoints"] = std::string("1.2.3.4:5");
       }, true},
  };
  for (const auto& c : cases) {
    auto record = phoneRecord();
    c.change(record);
    auto read = PeerRecord::fromRecord(record);
    EXPECT_EQ(read.has_value(), c.reads) << c.what;
    if (read) {
      EXPECT_FALSE(read->approvedAt) << c.what;
      EXPECT_TRUE(read->endpointList.empty()) << c.what;
    }
  }
}

TEST(PeerRecord, EndpointTexts) {
  struct Case {
    const char* text;
    std::optional<PeerEndpoint> endpoint;
  };
  const Case cases[] = {
      {"192.168.1.4:5000", PeerEndpoint{"192.168.1.4", 5000}},
      {"::10.0.0.1::80", PeerEndpoint{"10.0.0.1", 80}},  // empty pieces dropped
      {"10.0.0.1:65535", PeerEndpoint{"10.0.0.1", 65535}},
      {"10.0.0.1:65536", std::nullopt},
      {"fe80::1:80", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"10.0.0.1:8o", std::nullopt},
      {"10.0.0.1:-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePeerEndpoint(c.text), c.endpoint) << c.text;
  EXPECT_EQ(parsePeerEndpoints({"x", "1.2.3.4:9"}).size(), 1u);
}

TEST(PairingCloud, ConflictsAreRetriedOnceOnTheServersCopy) {
  struct Case {
    FakePeerCloud::Conflict conflict;
    bool ok;
    size_t saves;
  };
  const Case cases[] = {
      {FakePeerCloud::Conflict::none, true, 1},
      {FakePeerCloud::Conflict::once, true, 2},
      {FakePeerCloud::Conflict::twice, false, 2},
      {FakePeerCloud::Conflict::withoutCopy, false, 1},
  };
  for (const auto& c : cases) {
    FakePeerCloud store;
    PairingCloud cloud(store);
    store.setConflict(c.conflict);
    auto peer = macPeer();
    peer.endpointList = {"127.0.0.1:7000"};
    auto result = cloud.publish(peer, 5);
    EXPECT_EQ(result.ok(), c.ok) << static_cast<int>(c.conflict);
    if (!result.ok()) {
      EXPECT_EQ(result.error().code, CloudError::serverRecordChanged);
    }
    EXPECT_EQ(store.saves().size(), c.saves) << static_cast<int>(c.conflict);
    if (c.ok) {
      EXPECT_EQ(PeerRecord::fromRecord(*store.stored("peer-mac"))->endpointList, peer.endpointList);
    }
  }
}

TEST(PairingCloud, DeleteRecordsRemovesBothAndNeverFails) {
  FakePeerCloud store;
  PairingCloud cloud(store);
  cloud.deleteRecords();  // nothing there
  store.put(phoneRecord());
  ASSERT_TRUE(cloud.publish(macPeer(), 1).ok());
  cloud.deleteRecords();
  EXPECT_FALSE(store.stored("peer-mac"));
  EXPECT_FALSE(store.stored("peer-phone"));
}

}  // namespace
}  // namespace halyard
