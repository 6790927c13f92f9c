/*
 * Checks the WebDAV storage of peer records against a local test server that logs its requests, so
 * both the stored JSON and the HTTP exchange can be compared exactly. Publishing goes through
 * PairingCloud into the store, while parsing is tested directly on text. The remaining tests pin
 * how server answers and unusable URLs turn into account states or errors, with the password kept
 * out of error descriptions.
 */
#include "halyard/phonelink/rendezvous/webdav_peer_cloud.h"

#include <gtest/gtest.h>

#include "halyard/phonelink/rendezvous/pairing_cloud.h"
#include "testkit/halyard/webdav_server.h"

namespace halyard {
namespace {

TEST(WebDavPeerCloud, WritesTheDocumentedFileFormat) {
  testkit::WebDavServer server("ann", "pw");
  WebDavPeerCloud store({server.collectionURL(), "ann", "pw"});
  PairingCloud cloud(store);
  PeerRecord peer;
  peer.deviceName = "studio";
  // Bytes fields are stored as base64: these three bytes become "AQID", and "sig" below becomes
  // "c2ln".
  peer.pubKeyAgreement = "\x01\x02\x03";
  peer.pubKeySigning = "sig";
  // The half second must survive as 788918400.5, while the whole value below is still written with
  // a decimal part, as 788918400.0.
  peer.heartbeatAt = 788918400.5;
  peer.approvedAt = 788918400;
  peer.endpointList = {"127.0.0.1:7000"};
  ASSERT_TRUE(cloud.publish(peer, 7).ok());
  EXPECT_EQ(server.file("peer-mac.json"),
            R"({"fields":{"approvedAt":{"type":"date","value":788918400.0},)"
            R"("deviceName":{"type":"string","value":"studio"},)"
            R"("endpoints":{"type":"stringList","value":["127.0.0.1:7000"]},)"
            R"("heartbeatAt":{"type":"date","value":788918400.5},)"
            R"("pubKeyAgreement":{"type":"bytes","value":"AQID"},)"
            R"("pubKeySigning":{"type":"bytes","value":"c2ln"},)"
            R"("role":{"type":"string","value":"mac"}},"recordType":"DevicePeer"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);  // the read that found nothing, then the write of a new file
  EXPECT_EQ(requests[1].method, "PUT");
  // With "*", the PUT succeeds only if no file exists at that path, so a record written by another
  // device after the read isn't overwritten.
  EXPECT_EQ(requests[1].headers.at("if-none-match"), "*");
  EXPECT_EQ(requests[1].path, "/dav/peer-mac.json");
}

TEST(WebDavPeerCloud, ReadsTheFormatAndDropsUnknownFields) {
  auto record = cloudRecordFromJson(
      R"({"recordType":"DevicePeer","fields":{"deviceName":{"type":"string","value":"p"},)"
      R"("extra":{"type":"location","value":1},"pubKeySigning":{"type":"bytes","value":"not base64!"}}})",
      "peer-phone");
  ASSERT_TRUE(record);
  // Only deviceName survives: "extra" has a type the reader doesn't know, and pubKeySigning isn't
  // valid base64. A bad field costs itself, not the whole record.
  EXPECT_EQ(record->fields.size(), 1u);
  // A record does need its outer shape: an array, or an object without recordType, gives nothing.
  EXPECT_FALSE(cloudRecordFromJson("[1]", "peer-phone"));
  EXPECT_FALSE(cloudRecordFromJson("{\"fields\":{}}", "peer-phone"));
}

TEST(WebDavPeerCloud, AccountStatus) {
  testkit::WebDavServer server("ann", "pw");
  struct Case {
    const char* what;
    WebDavAccount account;
    int failWith;
    CloudAccountStatus status;
  };
  const Case cases[] = {
      {"nothing configured", {"", "", ""}, 0, CloudAccountStatus::noAccount},
      {"reachable", {server.collectionURL(), "ann", "pw"}, 0, CloudAccountStatus::available},
      {"wrong password", {server.collectionURL(), "ann", "nope"}, 0, CloudAccountStatus::restricted},
      {"server failing", {server.collectionURL(), "ann", "pw"}, 503, CloudAccountStatus::temporarilyUnavailable},
      {"odd answer", {server.collectionURL(), "ann", "pw"}, 404, CloudAccountStatus::couldNotDetermine},
      {"nothing listening", {"http://127.0.0.1:1/dav/", "ann", "pw"}, 0, CloudAccountStatus::temporarilyUnavailable},
  };
  for (const auto& c : cases) {
    // Set on every pass, so the 503 or 404 of one case doesn't leak into the next; 0 restores
    // normal answers.
    server.failWith(c.failWith);
    auto status = WebDavPeerCloud(c.account).accountStatus();
    // Even an unreachable or failing server is a successful result holding a status.
    ASSERT_TRUE(status.ok()) << c.what;
    EXPECT_EQ(*status, c.status) << c.what;
  }
  server.failWith(0);
  // The unconfigured case has no URL to contact, so the first logged request comes from the
  // "reachable" case.
  auto propfind = server.requests()[0];
  EXPECT_EQ(propfind.method, "PROPFIND");
  EXPECT_EQ(propfind.headers.at("depth"), "0");
}

TEST(WebDavPeerCloud, RefusesPlainHttpBeyondThisMachineAndKeepsThePasswordOutOfErrors) {
  // Each URL fails for its own reason: plain http to another host, a scheme other than http on
  // loopback, text that isn't a URL, and a user name inside the URL.
  for (const char* url : {"http://example.org/dav/", "ftp://127.0.0.1/dav/", "not a url", "http://user@127.0.0.1/"}) {
    WebDavPeerCloud store({url, "ann", "hunter2"});
    auto status = store.accountStatus();
    // Unlike an empty account, which reports noAccount, an unusable URL is an error.
    EXPECT_FALSE(status.ok()) << url;
    auto fetched = store.fetch("peer-phone");
    ASSERT_FALSE(fetched.ok()) << url;
    EXPECT_EQ(fetched.error().description().find("hunter2"), std::string::npos);
  }
  testkit::WebDavServer server("ann", "pw");
  WebDavPeerCloud wrong({server.collectionURL(), "ann", "hunter2"});
  auto refused = wrong.fetch("peer-phone");
  ASSERT_FALSE(refused.ok());
  // The same kind of wrong password that accountStatus reports as restricted comes back from a
  // fetch as notAuthenticated.
  EXPECT_EQ(refused.error().code, CloudError::notAuthenticated);
  EXPECT_EQ(refused.error().description().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace halyard
