#pragma once
// A device's rendezvous record, "peer-mac" or "peer-phone" of type "DevicePeer": its name, its
// two public keys, a heartbeat, its approval of the current pairing attempt, its part of that
// attempt's commit-then-reveal exchange, the UDP endpoints where it listens and its last request
// to be dialled. Each device writes only its own record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/phonelink/rendezvous/peer_cloud.h"
#include "halyard/phonelink/udp/peer_endpoint.h"

namespace halyard {

inline constexpr const char* kDevicePeerType = "DevicePeer";

// "peer-mac" or "peer-phone".
std::string peerRecordName(DeviceRole role);

struct PeerRecord {
  // Which optional fields a publish writes; the five identity fields are written every time,
  // fields outside the set keep the stored value.
  enum Fields : uint32_t { identity = 1, approval = 2, endpoints = 4, connectRequest = 8, exchange = 16 };

  std::string deviceName;
  DeviceRole role = DeviceRole::mac;
  std::string pubKeyAgreement;  // raw
  std::string pubKeySigning;    // raw
  double heartbeatAt = 0;       // seconds since 2001-01-01 UTC
  std::optional<double> approvedAt;
  std::vector<std::string> endpointList;
  std::optional<double> connectRequestedAt;
  // When the writer last wrote its endpoints, and its proof that it wrote them and its dial
  // request itself (peerEndpointsTag under the channel key; empty = absent). Both are written
  // with `endpoints`; the heartbeat is not covered, since every publish moves it.
  std::optional<double> endpointsAt;
  std::string endpointsTag;
  // The pairing exchange (written with `exchange`; empty = absent): the writer's commitment to
  // its key and nonce, then, once it holds the other side's commitment, its nonce and the
  // commitment of the other side that the nonce answers.
  std::string pairingCommitment;
  std::string pairingNonce;
  std::string pairingAnswers;

  // Nothing when a required field is missing or of another type, or the role is unknown.
  static std::optional<PeerRecord> fromRecord(const CloudRecord& record);
  void write(uint32_t fields, CloudRecord& record) const;

  bool operator==(const PeerRecord&) const = default;
};

// HMAC-SHA256 under the channel key of "halyard.endpoints.v1", the writer's role name, a line
// feed, the endpoint texts joined by ",", a line feed, then endpointsAt and connectRequestedAt as
// IEEE-754 doubles in big-endian order (eight zero bytes for an absent one). The store
// between the devices can copy a record's public keys but not this: without it the other
// side's endpoints and dial requests are not dialled.
crypto::Key32 peerEndpointsTag(const crypto::Key32& channelKey, const PeerRecord& record);
// Whether `record` carries endpoints that `writer` tagged: a record claiming the other role
// would pass off this computer's own tagged endpoints as the phone's.
bool endpointsVouched(const crypto::Key32& channelKey, const PeerRecord& record, DeviceRole writer);

// The endpoints of a record that read (PeerEndpoint::parse); the others are skipped.
std::vector<PeerEndpoint> parsePeerEndpoints(const std::vector<std::string>& texts);

}  // namespace halyard
