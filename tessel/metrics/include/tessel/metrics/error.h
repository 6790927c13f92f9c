#pragma once
// The metrics store's one error type. Every fallible operation of the store returns its
// result or an Error; messages are lower-case and begin with the area they concern.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"

namespace tessel::metrics {

enum class ErrorKind : uint8_t {
  Sqlite,
  Io,
  Schema,
  IdentityNotInWhitelist,
  IdentityModelPath,
  UnknownMetric,
  UnknownDirection,
  InvalidTimestamp,
  InvalidPrompt,
  NoMeasurements,
  InvalidIngestField,
  MissingBackendVersion,
  Recorder,
  Query,
  Scope,
};

class Error {
 public:
  // Database failures pass up unchanged.
  Error(common::sqlite::Error error);  // NOLINT: implicit by design

  static Error io(std::error_code code);
  // An Io error that names what was being done: its message is "{context}: {system message}".
  static Error io(std::error_code code, std::string_view context);
  static Error schema(std::string text);
  static Error identity_not_in_whitelist(std::string field, std::string value, std::vector<std::string> allowed);
  static Error identity_model_path(std::string text);
  static Error unknown_metric(std::string name);
  static Error unknown_direction(std::string direction);
  static Error invalid_timestamp(std::string timestamp);
  static Error invalid_prompt(std::string text);
  static Error no_measurements();
  static Error invalid_ingest_field(std::string field, std::string message);
  static Error missing_backend_version(std::string got);
  static Error recorder(std::string text);
  static Error query(std::string text);
  static Error scope(std::string text);

  ErrorKind kind() const { return kind_; }
  // The display text, e.g. "unknown metric: 'foo' (not in registry; see docs/METRICS_DB.md §4)".
  std::string message() const;
  // The variant and its payload, e.g. InvalidIngestField { field: "ctx_max", message: "…" }.
  std::string debug() const;

  // The one text payload (the name, timestamp, message …); empty for the others.
  const std::string& text() const { return text_; }
  // Named fields of IdentityNotInWhitelist, InvalidIngestField and MissingBackendVersion.
  const std::string& field() const { return field_; }
  const std::string& value() const { return value_; }
  const std::vector<std::string>& allowed() const { return allowed_; }
  const std::string& field_message() const { return field_message_; }
  const std::string& got() const { return text_; }

  // The underlying cause: the database error for Sqlite, the system error for Io, else none.
  const common::sqlite::Error* sqlite_source() const { return kind_ == ErrorKind::Sqlite ? &sqlite_ : nullptr; }
  const std::error_code* io_source() const { return kind_ == ErrorKind::Io ? &io_ : nullptr; }

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  std::string field_;
  std::string value_;
  std::string field_message_;
  std::vector<std::string> allowed_;
  common::sqlite::Error sqlite_;
  std::error_code io_;
};

template <class T>
using Result = common::Result<T, Error>;

// ["a", "b"]: each entry between double quotes with quotes, backslashes and control
// characters escaped, joined with ", ".
std::string quote_list(const std::vector<std::string>& items);

}  // namespace tessel::metrics
