#include "halyard/phonelink/rendezvous/pairing_cloud.h"

#include <gtest/gtest.h>

#include <functional>

#include "halyard/phonelink/rendezvous/fake_peer_cloud.h"
#include "halyard/phonelink/rendezvous/webdav_peer_cloud.h"
#include "testkit/halyard/webdav_server.h"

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

// The same record rules over the in-process store and over a WebDAV collection on loopback.
class RecordStore : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "webdav") {
      server_ = std::make_unique<testkit::WebDavServer>("ann", "s3cret pass");
      store_ = std::make_unique<WebDavPeerCloud>(WebDavAccount{server_->collectionURL(), "ann", "s3cret pass"});
    } else {
      store_ = std::make_unique<FakePeerCloud>();
    }
  }
  PeerCloud& store() { return *store_; }
  void putPhone(const CloudRecord& record) {
    if (server_)
      server_->put("peer-phone.json", cloudRecordToJson(record));
    else
      static_cast<FakePeerCloud&>(*store_).put(record);
  }
  std::optional<CloudRecord> stored(const std::string& name) {
    auto record = store_->fetch(name);
    if (!record) return std::nullopt;
    return *record;
  }

  std::unique_ptr<testkit::WebDavServer> server_;
  std::unique_ptr<PeerCloud> store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, RecordStore, testing::Values("fake", "webdav"));

TEST_P(RecordStore, AFetchTellsAMissingRecordFromOneThatDoesNotRead) {
  PairingCloud cloud(store());
  bool unreadable = true;
  auto none = cloud.fetch(DeviceRole::mac, &unreadable);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(unreadable);
  const struct {
    const char* what;
    std::function<void(CloudRecord&)> spoil;
  } broken[] = {
      {"no agreement key", [](CloudRecord& r) { r.fields.erase("pubKeyAgreement"); }},
      {"this computer's role", [](CloudRecord& r) { r.fields["role"] = std::string("mac"); }},
  };
  for (const auto& b : broken) {
    auto record = phoneRecord();
    b.spoil(record);
    putPhone(record);
    auto read = cloud.fetch(DeviceRole::mac, &unreadable);
    ASSERT_TRUE(read.ok()) << b.what;
    EXPECT_FALSE(*read) << b.what;
    EXPECT_TRUE(unreadable) << b.what;
  }
  putPhone(phoneRecord());
  auto read = cloud.fetch(DeviceRole::mac, &unreadable);
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_FALSE(unreadable);
}

TEST_P(RecordStore, FirstPublishCreatesTheRecordWithIdentityAndChosenFields) {
  PairingCloud cloud(store());
  auto peer = macPeer();
  peer.approvedAt = 990;
  peer.endpointList = {"10.0.0.2:4000"};
  ASSERT_TRUE(cloud.publish(peer, PeerRecord::identity | PeerRecord::approval).ok());
  auto stored = this->stored("peer-mac");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->recordType, "DevicePeer");
  EXPECT_EQ(stored->fields.size(), 6u);  // five identity fields and approvedAt; no endpoints
  auto read = PeerRecord::fromRecord(*stored);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->approvedAt, 990);
  EXPECT_TRUE(read->endpointList.empty());
  EXPECT_EQ(read->deviceName, "studio");
}

TEST_P(RecordStore, EachWriterKeepsTheOthersFields) {
  PairingCloud cloud(store());
  auto pairing = macPeer();
  pairing.approvedAt = 990;
  ASSERT_TRUE(cloud.publish(pairing, 3).ok());
  auto publisher = macPeer();
  publisher.heartbeatAt = 1010;
  publisher.endpointList = {"192.168.1.4:5000", "203.0.113.9:6000"};
  ASSERT_TRUE(cloud.publish(publisher, 5).ok());
  auto read = PeerRecord::fromRecord(*stored("peer-mac"));
  EXPECT_EQ(read->approvedAt, 990);
  EXPECT_EQ(read->endpointList, publisher.endpointList);
  EXPECT_EQ(read->heartbeatAt, 1010);

  auto withdrawn = macPeer();  // approval published without a date removes it
  ASSERT_TRUE(cloud.publish(withdrawn, 3).ok());
  read = PeerRecord::fromRecord(*stored("peer-mac"));
  EXPECT_FALSE(read->approvedAt);
  EXPECT_EQ(read->endpointList, publisher.endpointList);
}

TEST_P(RecordStore, FetchReadsTheOtherRolesRecord) {
  PairingCloud cloud(store());
  auto none = cloud.fetch(DeviceRole::mac);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  putPhone(phoneRecord());
  auto phone = cloud.fetch(DeviceRole::mac);
  ASSERT_TRUE(phone.ok() && *phone);
  EXPECT_EQ((*phone)->deviceName, "pocket");
  EXPECT_EQ((*phone)->role, DeviceRole::phone);
  ASSERT_TRUE(cloud.publish(macPeer(), 1).ok());
  auto mac = cloud.fetch(DeviceRole::phone);
  ASSERT_TRUE(mac.ok() && *mac);
  EXPECT_EQ((*mac)->role, DeviceRole::mac);
}

TEST(PairingCloud, FetchPassesFailuresOtherThanAMissingRecord) {
  FakePeerCloud store;
  PairingCloud cloud(store);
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

TEST(PeerRecord, EndpointsThatDoNotReadAreSkipped) {
  const auto endpoints = parsePeerEndpoints({"192.168.1.4:5000", "fe80::1:80", "10.0.0.1:65536", "10.0.0.1:80"});
  EXPECT_EQ(endpoints, (std::vector<PeerEndpoint>{{"192.168.1.4", 5000}, {"10.0.0.1", 80}}));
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

TEST_P(RecordStore, DeleteRecordsRemovesBothAndNeverFails) {
  PairingCloud cloud(store());
  cloud.deleteRecords();  // nothing there
  putPhone(phoneRecord());
  ASSERT_TRUE(cloud.publish(macPeer(), 1).ok());
  cloud.deleteRecords();
  EXPECT_FALSE(stored("peer-mac"));
  EXPECT_FALSE(stored("peer-phone"));
}

TEST_P(RecordStore, AWriteOverAStaleTagMeetsTheOtherWriter) {
  CloudRecord record{kDevicePeerType, "peer-mac", {{"deviceName", std::string("one")}}, {}};
  auto first = store().save(record);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->changeTag.empty());
  auto again = store().save(record);  // new again, but the record is there now
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, CloudError::serverRecordChanged);
  ASSERT_TRUE(again.error().serverRecord);
  EXPECT_EQ(again.error().serverRecord->changeTag, first->changeTag);
  auto second = *first;
  second.fields["deviceName"] = std::string("two");
  auto updated = store().save(second);
  ASSERT_TRUE(updated.ok());
  EXPECT_NE(updated->changeTag, first->changeTag);
  auto stale = store().save(second);  // still carries the first tag
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(std::get<std::string>(stale.error().serverRecord->fields.at("deviceName")), "two");
  EXPECT_EQ(store().remove("peer-phone").error().code, CloudError::unknownItem);
}

}  // namespace
}  // namespace halyard
