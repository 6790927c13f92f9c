/*
 * Acts as a rendezvous server held in memory, with one mutex over the record map and the switches
 * that script its behaviour. It keeps the conditional-write rule by comparing change tags. It can
 * also go offline, report conflicts or hold saves halfway, so that a caller's races and failures
 * can be staged in a chosen order.
 */
#include "halyard/phonelink/rendezvous/fake_peer_cloud.h"

namespace halyard {

CloudError FakePeerCloud::offlineError() const {
  return CloudError{CloudError::networkFailure, "The rendezvous server could not be reached.", {}};
}

CloudResult<CloudAccountStatus> FakePeerCloud::accountStatus() {
  std::lock_guard lock(mutex_);
  if (offline_) return common::fail(offlineError());
  return status_;
}

CloudResult<CloudRecord> FakePeerCloud::fetch(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (offline_) return common::fail(offlineError());
  auto it = records_.find(name);
  if (it == records_.end()) return common::fail(CloudError{CloudError::unknownItem, "Record not found.", {}});
  return it->second;
}

CloudResult<CloudRecord> FakePeerCloud::save(const CloudRecord& record) {
  std::unique_lock lock(mutex_);
  // Recorded before anything can refuse the save, so saves() lists attempts, including those that
  // failed.
  saves_.push_back(record);
  ++held_;
  changed_.notify_all();
  // The wait gives up the mutex, so other calls can run while a save is held. The offline and
  // conflict switches are read only after release, so changes made during the hold decide this
  // save's outcome.
  changed_.wait(lock, [&] { return !hold_; });
  --held_;
  if (offline_) return common::fail(offlineError());
  if (conflictsLeft_ > 0) {
    --conflictsLeft_;
    // Plays another writer: the stored record gets a new tag, and is created if missing, while its
    // fields stay as they were. A retry succeeds only with that new tag.
    auto& other = records_[record.name];
    other.recordType = record.recordType;
    other.name = record.name;
    other.changeTag = std::to_string(nextTag_++);
    CloudError error{CloudError::serverRecordChanged, "The record changed on the server.", {}};
    if (conflict_ != Conflict::withoutCopy) error.serverRecord = other;
    return common::fail(std::move(error));
  }
  auto it = records_.find(record.name);
  // A missing record counts as having an empty tag. A first save must therefore carry no tag, and
  // one with tag "3" for a removed record is refused without a server copy.
  const std::string current = it == records_.end() ? std::string() : it->second.changeTag;
  if (record.changeTag != current) {
    CloudError error{CloudError::serverRecordChanged, "The record changed on the server.", {}};
    if (it != records_.end()) error.serverRecord = it->second;
    return common::fail(std::move(error));
  }
  CloudRecord stored = record;
  stored.changeTag = std::to_string(nextTag_++);
  records_[record.name] = stored;
  return stored;
}

common::Result<void, CloudError> FakePeerCloud::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (offline_) return common::fail(offlineError());
  if (records_.erase(name) == 0) return common::fail(CloudError{CloudError::unknownItem, "Record not found.", {}});
  return {};
}

void FakePeerCloud::setAccountStatus(CloudAccountStatus status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void FakePeerCloud::setOffline(bool offline) {
  std::lock_guard lock(mutex_);
  offline_ = offline;
}

void FakePeerCloud::setConflict(Conflict conflict) {
  std::lock_guard lock(mutex_);
  conflict_ = conflict;
  // Two conflicts also defeat the single retry in PairingCloud::publish; one lets that retry
  // succeed if the copy is supplied.
  conflictsLeft_ = conflict == Conflict::none ? 0 : conflict == Conflict::twice ? 2 : 1;
}

void FakePeerCloud::holdSaves(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
  changed_.notify_all();
}

void FakePeerCloud::releaseSaves() { holdSaves(false); }

void FakePeerCloud::waitForHeldSaves(int count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return held_ >= count; });
}

void FakePeerCloud::put(CloudRecord record) {
  std::lock_guard lock(mutex_);
  // Skips the tag check and the saves() list. The fresh tag makes a copy fetched earlier stale.
  record.changeTag = std::to_string(nextTag_++);
  records_[record.name] = std::move(record);
}

std::optional<CloudRecord> FakePeerCloud::stored(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(name);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<CloudRecord> FakePeerCloud::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

}  // namespace halyard
