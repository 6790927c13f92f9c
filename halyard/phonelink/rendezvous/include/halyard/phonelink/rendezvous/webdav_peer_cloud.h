#pragma once
// The rendezvous on a WebDAV collection the user names (a URL, a user and a password), reached
// over HTTPS from both devices. The phone speaks the same format:
//
// - One JSON file per record, "<record name>.json" in the collection ("peer-mac.json",
//   "peer-phone.json"):
//     {"recordType":"DevicePeer","fields":{"<name>":{"type":"string|bytes|date|stringList","value":…}}}
//   bytes are Base64, dates are seconds since 2001-01-01 00:00:00 UTC (a number), a string list
//   is an array of strings. Fields of an unknown type are dropped on reading.
// - The change tag is the file's strong ETag. Read = GET (404: no such record). Write = PUT with
//   "If-Match: <tag>", or "If-None-Match: *" for a record not yet there; 412 means another
//   writer got there first, and a fresh GET gives its copy. Delete = DELETE.
// - Account status: no collection configured is "no account"; else a Depth 0 PROPFIND of the
//   collection: 2xx available, 401/403 restricted, no answer, a time-out or 5xx temporarily
//   unavailable, anything else could not determine.
// - HTTP Basic authentication; TLS is always verified; plain http only to a loopback host.
//   Every request has a time limit. The password never appears in a log line or an error.
//
// Blocking calls, for worker threads.

#include <chrono>
#include <string>

#include "halyard/phonelink/rendezvous/peer_cloud.h"

namespace halyard {

struct WebDavAccount {
  std::string collectionURL;  // empty: not configured
  std::string user;
  std::string password;
};

// The record as the collection's JSON file, and back; nothing when the text does not read.
std::string cloudRecordToJson(const CloudRecord& record);
std::optional<CloudRecord> cloudRecordFromJson(std::string_view text, const std::string& name);

class WebDavPeerCloud final : public PeerCloud {
 public:
  explicit WebDavPeerCloud(WebDavAccount account, std::chrono::milliseconds timeout = std::chrono::seconds(15))
      : account_(std::move(account)), timeout_(timeout) {}

  CloudResult<CloudAccountStatus> accountStatus() override;
  CloudResult<CloudRecord> fetch(const std::string& name) override;
  CloudResult<CloudRecord> save(const CloudRecord& record) override;
  common::Result<void, CloudError> remove(const std::string& name) override;

 private:
  WebDavAccount account_;
  std::chrono::milliseconds timeout_;
};

}  // namespace halyard
