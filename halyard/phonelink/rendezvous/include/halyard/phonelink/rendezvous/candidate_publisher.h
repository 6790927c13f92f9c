#pragma once
// Writes this machine's punch candidates (each usable local IPv4 address with the punch port,
// then the public endpoint STUN found) into its rendezvous record, one write at a time: lists
// that arrive during a write wait, the newest replacing an older one, and are written right
// after it. Only the identity fields and the endpoints are written; the pairing session's
// approval stays as stored. With a stored pairing the endpoints are vouched for under its
// channel key (endpointsAt and endpointsTag), so the phone can tell them from a list the store
// made up.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halyard/base/foundation/clock.h"
#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/phonelink/rendezvous/pairing_cloud.h"
#include "halyard/phonelink/udp/peer_endpoint.h"

namespace halyard {

// "address:port" for each local address in order, then the reflexive endpoint; nothing removed.
std::vector<std::string> candidateList(uint16_t port, const std::optional<PeerEndpoint>& reflexive,
                                       const std::vector<std::string>& localAddresses);

class CandidatePublisher {
 public:
  CandidatePublisher(DeviceIdentity& identity, Clock& clock, std::string deviceName,
                     const PairingStore* pairing = nullptr)
      : identity_(identity), clock_(clock), deviceName_(std::move(deviceName)), pairing_(pairing) {}

  // Blocking, for a worker thread. Returns at once when a write is under way (its list then
  // waits); else after its own write and every follow-up. Failures are logged, never thrown.
  void publish(std::vector<std::string> list, PairingCloud& cloud);

 private:
  void write(const std::vector<std::string>& list, PairingCloud& cloud);

  DeviceIdentity& identity_;
  Clock& clock_;
  std::string deviceName_;
  const PairingStore* pairing_;
  std::mutex mutex_;
  bool inFlight_ = false;
  std::optional<std::vector<std::string>> queued_;
};

}  // namespace halyard
