#pragma once
// The rendezvous store both devices reach: named records with typed fields and a change tag.
// The pairing cloud keeps its two device records here. Codes follow the platform's numbering so
// that lines logged about them read the same on both devices.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace halyard {

// A date is seconds since 2001-01-01 00:00:00 UTC.
struct CloudDate {
  double seconds = 0;
  bool operator==(const CloudDate&) const = default;
};
using CloudStringList = std::vector<std::string>;
// A text field and a bytes field both hold a std::string; the tag tells them apart.
struct CloudBytes {
  std::string bytes;
  bool operator==(const CloudBytes&) const = default;
};
using CloudValue = std::variant<std::string, CloudBytes, CloudDate, CloudStringList>;

struct CloudRecord {
  std::string recordType;
  std::string name;
  std::map<std::string, CloudValue> fields;
  std::string changeTag;  // empty for a record never saved

  bool operator==(const CloudRecord&) const = default;
};

enum class CloudAccountStatus {
  couldNotDetermine = 0,
  available = 1,
  restricted = 2,
  noAccount = 3,
  temporarilyUnavailable = 4,
};
// "available", "noAccount", ... as logged.
const char* cloudAccountStatusName(CloudAccountStatus status);

struct CloudError {
  enum Code { networkFailure = 4, unknownItem = 11, serverRecordChanged = 14, notAuthenticated = 9, internal = 1 };

  int code = internal;
  std::string message;
  // With serverRecordChanged: the record as the server holds it, when the server gave it.
  std::optional<CloudRecord> serverRecord;

  std::string description() const { return message; }
};

template <class T>
using CloudResult = common::Result<T, CloudError>;

// Blocking calls: run them on a worker thread, never on the main or the punch thread.
class PeerCloud {
 public:
  virtual ~PeerCloud() = default;
  virtual CloudResult<CloudAccountStatus> accountStatus() = 0;
  // unknownItem when there is no record of that name.
  virtual CloudResult<CloudRecord> fetch(const std::string& name) = 0;
  // Saves when the record's change tag is the stored one (or the record is new and none is
  // stored); else serverRecordChanged, with the stored record when it can be read. Gives the
  // record as stored, with its new change tag.
  virtual CloudResult<CloudRecord> save(const CloudRecord& record) = 0;
  // unknownItem when there is nothing to delete.
  virtual common::Result<void, CloudError> remove(const std::string& name) = 0;
};

}  // namespace halyard
