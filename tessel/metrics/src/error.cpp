/*
 * Builds the metrics errors and renders each one as two texts: message gives a sentence with a
 * prefix, debug gives the kind's name with its stored fields. A factory fills just the fields its
 * kind needs, and both renderers choose what to read by kind_, so a factory and its case in the
 * two switches have to agree.
 */
#include "tessel/metrics/error.h"

#include <array>

#include "common/json_record.h"

namespace tessel::metrics {
namespace {

using common::json::debug_quoted;

// Variant names of the debug form, one row per kind in declaration order.
constexpr std::array<std::string_view, 15> kKindNames = {
    "Sqlite",        "Io",           "Schema",           "IdentityNotInWhitelist", "IdentityModelPath",
    "UnknownMetric", "UnknownDirection", "InvalidTimestamp", "InvalidPrompt",      "NoMeasurements",
    "InvalidIngestField", "MissingBackendVersion", "Recorder", "Query",             "Scope",
};
// Counts on Scope being the last kind. A kind inserted before it stops the build until a name is
// added at the same position; a new last kind has to replace Scope in this check.
static_assert(kKindNames.size() == static_cast<size_t>(ErrorKind::Scope) + 1, "one name per error kind");

// Starts with a full stop because it is joined directly to the value that was received.
constexpr std::string_view kBackendVersionGuidance =
    ". Shell emitters must take it from `tessel metrics identity --json`; emitters inside tessel take it "
    "from the run identity and stamp records built as JSON values with RunIdentity::stamp_json. "
    "See docs/METRICS_DB.md §8.5.";

}  // namespace

// Joins the items with a comma and a space, each one quoted by debug_quoted; an empty list gives
// [].
std::string quote_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

// Keeps the whole SQLite error, since message uses only its text while debug also prints its code.
Error::Error(common::sqlite::Error error) : kind_(ErrorKind::Sqlite), sqlite_(std::move(error)) {}

// Leaves text_ empty, which is the sign for message and debug to take the wording from the system
// code.
Error Error::io(std::error_code code) {
  Error e(ErrorKind::Io, {});
  e.io_ = code;
  return e;
}

// Stores the finished text "context: system text" next to the code. With the context "open db" the
// message reads "io: open db: " and then the system's wording, and debug switches to its Custom
// form.
Error Error::io(std::error_code code, std::string_view context) {
  Error e(ErrorKind::Io, std::string(context) + ": " + code.message());
  e.io_ = code;
  return e;
}

// The factories with a single text store the detail alone. The prefix, here "schema: ", is added
// by message, so text that already carries it would show it twice.
Error Error::schema(std::string text) { return {ErrorKind::Schema, std::move(text)}; }

// Keeps the permitted values with the rejected one, so that the message can list them for the
// reader.
Error Error::identity_not_in_whitelist(std::string field, std::string value, std::vector<std::string> allowed) {
  Error e(ErrorKind::IdentityNotInWhitelist, {});
  e.field_ = std::move(field);
  e.value_ = std::move(value);
  e.allowed_ = std::move(allowed);
  return e;
}

Error Error::identity_model_path(std::string text) { return {ErrorKind::IdentityModelPath, std::move(text)}; }
Error Error::unknown_metric(std::string name) { return {ErrorKind::UnknownMetric, std::move(name)}; }
Error Error::unknown_direction(std::string direction) { return {ErrorKind::UnknownDirection, std::move(direction)}; }
Error Error::invalid_timestamp(std::string timestamp) { return {ErrorKind::InvalidTimestamp, std::move(timestamp)}; }
Error Error::invalid_prompt(std::string text) { return {ErrorKind::InvalidPrompt, std::move(text)}; }
Error Error::no_measurements() { return {ErrorKind::NoMeasurements, {}}; }

Error Error::invalid_ingest_field(std::string field, std::string message) {
  Error e(ErrorKind::InvalidIngestField, {});
  e.field_ = std::move(field);
  e.field_message_ = std::move(message);
  return e;
}

// The received value goes into the message as it stands, without quotes; debug quotes it.
Error Error::missing_backend_version(std::string got) { return {ErrorKind::MissingBackendVersion, std::move(got)}; }
Error Error::recorder(std::string text) { return {ErrorKind::Recorder, std::move(text)}; }
Error Error::query(std::string text) { return {ErrorKind::Query, std::move(text)}; }
Error Error::scope(std::string text) { return {ErrorKind::Scope, std::move(text)}; }

// The switch has no default, so a compiler that warns about unhandled enumerators points at a kind
// added later without a text.
std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::Sqlite: return "sqlite: " + sqlite_.message;
    case ErrorKind::Io: return "io: " + (text_.empty() ? io_.message() : text_);
    case ErrorKind::Schema: return "schema: " + text_;
    case ErrorKind::IdentityNotInWhitelist:
      return "identity: '" + value_ + "' is not a valid " + field_ + "; allowed: " + quote_list(allowed_);
    case ErrorKind::IdentityModelPath: return "identity: cannot parse model path: " + text_;
    case ErrorKind::UnknownMetric: return "unknown metric: '" + text_ + "' (not in registry; see docs/METRICS_DB.md §4)";
    case ErrorKind::UnknownDirection:
      return "unknown direction: '" + text_ + "' (must be 'higher_better' or 'lower_better')";
    case ErrorKind::InvalidTimestamp: return "ingest: invalid timestamp '" + text_ + "' — must be ISO-8601 UTC";
    case ErrorKind::InvalidPrompt: return "ingest: missing or invalid prompt — " + text_;
    case ErrorKind::NoMeasurements: return "ingest: metrics array is empty or all values are null";
    case ErrorKind::InvalidIngestField: return "ingest: invalid value for " + field_ + ": " + field_message_;
    case ErrorKind::MissingBackendVersion:
      return "ingest: backend 'tessel' requires a semver backend_version (MAJOR.MINOR.PATCH), got " + text_ +
             std::string(kBackendVersionGuidance);
    case ErrorKind::Recorder: return "recorder: " + text_;
    case ErrorKind::Query: return "query: " + text_;
    case ErrorKind::Scope: return "scope: " + text_;
  }
  // Reached only when kind_ holds a value outside the enumerators; a function with a return value
  // must not run off its end.
  return {};
}

// The output starts with the variant name and then takes one of three shapes: the name alone, one
// value in parentheses, or named fields in braces.
std::string Error::debug() const {
  // The enumerator's number is the index into the names, which is why the table has to keep the
  // declaration order.
  std::string out(kKindNames[static_cast<size_t>(kind_)]);
  switch (kind_) {
    case ErrorKind::Sqlite:
      return out + "(Error { code: " + std::to_string(sqlite_.code) + ", message: " + debug_quoted(sqlite_.message) + " })";
    case ErrorKind::Io:
      // Both forms print the numeric code; a stored text selects Custom, an empty one Os.
      if (!text_.empty()) return out + "(Custom { code: " + std::to_string(io_.value()) + ", error: " + debug_quoted(text_) + " })";
      return out + "(Os { code: " + std::to_string(io_.value()) + ", message: " + debug_quoted(io_.message()) + " })";
    case ErrorKind::IdentityNotInWhitelist:
      return out + " { field: " + debug_quoted(field_) + ", value: " + debug_quoted(value_) + ", allowed: " + quote_list(allowed_) +
             " }";
    case ErrorKind::InvalidIngestField:
      return out + " { field: " + debug_quoted(field_) + ", message: " + debug_quoted(field_message_) + " }";
    case ErrorKind::MissingBackendVersion: return out + " { got: " + debug_quoted(text_) + " }";
    case ErrorKind::NoMeasurements: return out;
    case ErrorKind::Schema:
    case ErrorKind::IdentityModelPath:
    case ErrorKind::UnknownMetric:
    case ErrorKind::UnknownDirection:
    case ErrorKind::InvalidTimestamp:
    case ErrorKind::InvalidPrompt:
    case ErrorKind::Recorder:
    case ErrorKind::Query:
    case ErrorKind::Scope: return out + "(" + debug_quoted(text_) + ")";
  }
  return out;
}

}  // namespace tessel::metrics
