#pragma once
// An in-process rendezvous store for tests: the records in memory with counted change tags, and
// switches for the answers a real server gives when things go wrong: no account, a network
// failure, a conflicting writer (once, twice, or without a copy), and a save held until the test
// releases it.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "halyard/phonelink/rendezvous/peer_cloud.h"

namespace halyard {

class FakePeerCloud final : public PeerCloud {
 public:
  enum class Conflict { none, once, twice, withoutCopy };

  CloudResult<CloudAccountStatus> accountStatus() override;
  CloudResult<CloudRecord> fetch(const std::string& name) override;
  CloudResult<CloudRecord> save(const CloudRecord& record) override;
  common::Result<void, CloudError> remove(const std::string& name) override;

  void setAccountStatus(CloudAccountStatus status);
  // Every call fails with a network error while set.
  void setOffline(bool offline);
  // The next saves meet another writer: the stored record changes under them first.
  void setConflict(Conflict conflict);
  // Saves wait (after counting) until releaseSaves; waitForHeldSaves blocks until `count` are waiting.
  void holdSaves(bool hold);
  void releaseSaves();
  void waitForHeldSaves(int count);

  // The other device's write (a test phone publishing "peer-phone"), with a fresh change tag.
  void put(CloudRecord record);
  std::optional<CloudRecord> stored(const std::string& name) const;
  // The records each save was asked to store, in order (conflicting ones too).
  std::vector<CloudRecord> saves() const;

 private:
  CloudError offlineError() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, CloudRecord> records_;
  std::vector<CloudRecord> saves_;
  CloudAccountStatus status_ = CloudAccountStatus::available;
  bool offline_ = false;
  Conflict conflict_ = Conflict::none;
  int conflictsLeft_ = 0;
  bool hold_ = false;
  int held_ = 0;
  long nextTag_ = 1;
};

}  // namespace halyard
