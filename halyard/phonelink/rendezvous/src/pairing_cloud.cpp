/*
 * Maps peer records onto a store of generic records: a device reads the other side's record and
 * writes its own. Writing is a fetch, a merge of the chosen field groups and a conditional save,
 * so several writers can share one record without losing each other's fields.
 */
#include "halyard/phonelink/rendezvous/pairing_cloud.h"

namespace halyard {

const char* cloudAccountStatusName(CloudAccountStatus status) {
  switch (status) {
    case CloudAccountStatus::available: return "available";
    case CloudAccountStatus::noAccount: return "noAccount";
    case CloudAccountStatus::restricted: return "restricted";
    case CloudAccountStatus::temporarilyUnavailable: return "temporarilyUnavailable";
    case CloudAccountStatus::couldNotDetermine: break;
  }
  return "couldNotDetermine";
}

CloudResult<std::optional<PeerRecord>> PairingCloud::fetch(DeviceRole ownRole, bool* unreadable) {
  if (unreadable) *unreadable = false;
  auto record = store_.fetch(peerRecordName(otherRole(ownRole)));
  if (!record) {
    // No record yet is a normal answer: success with an empty optional, and unreadable stays
    // false.
    if (record.error().code == CloudError::unknownItem) return std::optional<PeerRecord>{};
    return common::fail(std::move(record).error());
  }
  auto peer = PeerRecord::fromRecord(*record);
  // The other side's record says it is the other side's; one that claims this side's role was
  // written or copied by someone else.
  if (peer && peer->role != otherRole(ownRole)) peer.reset();
  if (!peer && unreadable) *unreadable = true;
  return peer;
}

common::Result<void, CloudError> PairingCloud::publish(const PeerRecord& peer, uint32_t fields) {
  const auto name = peerRecordName(peer.role);
  auto stored = store_.fetch(name);
  // The stored copy brings its change tag and the fields this call leaves alone. If the fetch
  // fails, the empty tag allows only a create, so an existing record causes a conflict instead of
  // being overwritten.
  CloudRecord record = stored ? std::move(*stored) : CloudRecord{kDevicePeerType, name, {}, {}};
  peer.write(fields, record);
  auto saved = store_.save(record);
  if (saved) return {};
  auto error = std::move(saved).error();
  if (error.code != CloudError::serverRecordChanged) return common::fail(std::move(error));
  // Reporting success here would let a caller believe a write landed that never did.
  if (!error.serverRecord)
    return common::fail(CloudError{CloudError::serverRecordChanged,
                                   "The rendezvous server refused the write and gave no copy of its record.", {}});
  // The server's copy has the current tag and the other writer's fields; ours are laid over it.
  // There is one retry, and a second conflict goes back to the caller.
  CloudRecord copy = std::move(*error.serverRecord);
  peer.write(fields, copy);
  auto again = store_.save(copy);
  if (!again) return common::fail(std::move(again).error());
  return {};
}

void PairingCloud::deleteRecords() {
  for (DeviceRole role : {DeviceRole::mac, DeviceRole::phone}) (void)store_.remove(peerRecordName(role));
}

}  // namespace halyard
