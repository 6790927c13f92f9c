/*
 * Gathers the addresses this device can be reached at and writes them into the Mac's rendezvous
 * record. The cloud write runs on the thread that calls publish, outside the lock, because it
 * blocks. A list handed over during a write waits in a single slot, and the thread already writing
 * takes it up next, so one publisher never has two writes running at once.
 */
#include "halyard/phonelink/rendezvous/candidate_publisher.h"

#include "halyard/base/foundation/log.h"
#include "halyard/phonelink/rendezvous/pairing_session.h"

namespace halyard {

std::vector<std::string> candidateList(uint16_t port, const std::optional<PeerEndpoint>& reflexive,
                                       const std::vector<std::string>& localAddresses) {
  std::vector<std::string> list;
  // Local addresses share the given port; the reflexive endpoint carries its own, since a NAT may
  // map the port to another.
  for (const auto& address : localAddresses) list.push_back(PeerEndpoint{address, port}.description());
  if (reflexive) list.push_back(reflexive->description());
  return list;
}

void CandidatePublisher::publish(std::vector<std::string> list, PairingCloud& cloud) {
  {
    std::lock_guard lock(mutex_);
    if (inFlight_) {
      // Replaces a list still waiting: if B and then C arrive while A is being written, B is never
      // written.
      queued_ = std::move(list);
      return;
    }
    inFlight_ = true;
  }
  write(list, cloud);
  for (;;) {
    std::vector<std::string> next;
    {
      // Looking for a queued list and clearing inFlight_ must share one lock, or a list queued in
      // between would be left unwritten.
      std::lock_guard lock(mutex_);
      if (!queued_) {
        inFlight_ = false;
        return;
      }
      next = std::move(*queued_);
      queued_.reset();
    }
    write(next, cloud);
  }
}

void CandidatePublisher::write(const std::vector<std::string>& list, PairingCloud& cloud) {
  auto agreement = identity_.loadKey();
  auto signing = agreement ? identity_.loadSigningKey() : PairingResult<crypto::KeyPair>(common::fail(agreement.error()));
  if (!agreement || !signing) {
    logError(LogCategory::punch, "no keypair on this device — cannot publish candidates");
    return;
  }
  PeerRecord record;
  record.deviceName = deviceName_;
  record.role = DeviceRole::mac;
  record.pubKeyAgreement.assign(agreement->publicKey.begin(), agreement->publicKey.end());
  record.pubKeySigning.assign(signing->publicKey.begin(), signing->publicKey.end());
  record.heartbeatAt = referenceSeconds(clock_.wallNow());
  record.endpointList = list;
  record.endpointsAt = record.heartbeatAt;
  if (pairing_) {
    if (const auto key = pairing_->channelKey()) {
      // Computed after the role, list and endpointsAt are set, as the tag covers them.
      const auto tag = peerEndpointsTag(*key, record);
      record.endpointsTag.assign(tag.begin(), tag.end());
    }
  }
  auto published = cloud.publish(record, PeerRecord::identity | PeerRecord::endpoints);
  if (!published) {
    logError(LogCategory::punch, "publishing candidates failed: " + published.error().description());
    return;
  }
  std::string joined;
  for (const auto& item : list) joined += (joined.empty() ? "" : ",") + item;
  logInfo(LogCategory::punch, "published candidates: " + joined);
}

}  // namespace halyard
