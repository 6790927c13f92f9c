#pragma once
// The two device records on the rendezvous store: read the other side's, publish the own one
// (only the chosen optional fields), delete both on unpairing. Holds no state of its own; blocking
// calls, for worker threads.

#include <cstdint>
#include <optional>

#include "halyard/phonelink/rendezvous/peer_cloud.h"
#include "halyard/phonelink/rendezvous/peer_record.h"

namespace halyard {

class PairingCloud {
 public:
  explicit PairingCloud(PeerCloud& store) : store_(store) {}

  CloudResult<CloudAccountStatus> accountStatus() { return store_.accountStatus(); }
  // The other side's record; nothing when it never published or its record does not read or
  // does not carry the other side's role (then `unreadable`, when given, is set).
  CloudResult<std::optional<PeerRecord>> fetch(DeviceRole ownRole, bool* unreadable = nullptr);
  // Writes the identity fields and those in `fields` onto the stored record (or a new one). A
  // conflict is resolved once by writing onto the server's copy; a second conflict, or one
  // answered without a copy, is an error.
  common::Result<void, CloudError> publish(const PeerRecord& peer, uint32_t fields);
  // Both records, the Mac's first; every failure is ignored.
  void deleteRecords();

 private:
  PeerCloud& store_;
};

}  // namespace halyard
