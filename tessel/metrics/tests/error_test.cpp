/*
 * Pins the texts an Error yields: message() for the reader, debug() with the variant name and its
 * escaped payload, and the accessors that expose a wrapped cause. Errors come from the static
 * factories, or straight from a common::sqlite::Error, and most results are compared as whole
 * strings, so a change of wording or punctuation fails here. The last test covers quote_list,
 * whose bracketed form also appears in the identity message's list of allowed values.
 */
#include "tessel/metrics/error.h"

#include <gtest/gtest.h>

namespace tessel::metrics {
namespace {

TEST(MetricsError, MessagesOfEveryKind) {
  struct Case {
    Error error;
    std::string message;
  } cases[] = {
      {Error(common::sqlite::Error{SQLITE_BUSY, "database is locked"}), "sqlite: database is locked"},
      {Error::schema(""), "schema: "},
      {Error::identity_not_in_whitelist("backend", "x", {"a", "b"}), "identity: 'x' is not a valid backend; allowed: [\"a\", \"b\"]"},
      {Error::identity_model_path("unrecognized model path format: q"), "identity: cannot parse model path: unrecognized model path format: q"},
      {Error::unknown_metric("foo"), "unknown metric: 'foo' (not in registry; see docs/METRICS_DB.md §4)"},
      {Error::unknown_direction("up"), "unknown direction: 'up' (must be 'higher_better' or 'lower_better')"},
      {Error::invalid_timestamp("2025-03-07"), "ingest: invalid timestamp '2025-03-07' — must be ISO-8601 UTC"},
      {Error::invalid_prompt("name must not be empty"), "ingest: missing or invalid prompt — name must not be empty"},
      {Error::no_measurements(), "ingest: metrics array is empty or all values are null"},
      {Error::invalid_ingest_field("ctx_max", "must be > 0, got 0"), "ingest: invalid value for ctx_max: must be > 0, got 0"},
      {Error::recorder("r"), "recorder: r"},
      {Error::query("q"), "query: q"},
      {Error::scope("s"), "scope: s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);

  // The argument brings its own quotes and appears in the message as given, so the caller passes a
  // value that is already rendered as text. This message is long, so its start, two hints and its
  // end are pinned rather than the whole.
  const std::string missing = Error::missing_backend_version("\"1.2\"").message();
  EXPECT_EQ(missing.rfind("ingest: backend 'tessel' requires a semver backend_version (MAJOR.MINOR.PATCH), got \"1.2\". ", 0), 0u)
      << missing;
  EXPECT_NE(missing.find("`tessel metrics identity --json`"), std::string::npos);
  EXPECT_NE(missing.find("RunIdentity::stamp_json"), std::string::npos);
  EXPECT_TRUE(missing.ends_with("See docs/METRICS_DB.md §8.5.")) << missing;
  EXPECT_EQ(missing.find('\n'), std::string::npos);
}

TEST(MetricsError, DebugFormNamesTheVariantAndPayload) {
  EXPECT_EQ(Error::no_measurements().debug(), "NoMeasurements");
  // The payload is escaped inside its outer quotes: the three characters a"b come out as a\"b.
  EXPECT_EQ(Error::unknown_metric("a\"b").debug(), "UnknownMetric(\"a\\\"b\")");
  EXPECT_EQ(Error::invalid_ingest_field("ctx_max", "must be > 0, got 0").debug(),
            "InvalidIngestField { field: \"ctx_max\", message: \"must be > 0, got 0\" }");
  EXPECT_EQ(Error::identity_not_in_whitelist("backend", "x", {"a"}).debug(),
            "IdentityNotInWhitelist { field: \"backend\", value: \"x\", allowed: [\"a\"] }");
  EXPECT_EQ(Error::missing_backend_version("<null>").debug(), "MissingBackendVersion { got: \"<null>\" }");
}

TEST(MetricsError, SourceIsTheWrappedErrorOnly) {
  EXPECT_EQ(Error::schema("x").io_source(), nullptr);
  EXPECT_EQ(Error::schema("x").sqlite_source(), nullptr);
  const auto code = std::make_error_code(std::errc::no_such_file_or_directory);
  Error io = Error::io(code);
  // This must be an ASSERT, since the next check dereferences the pointer.
  ASSERT_NE(io.io_source(), nullptr);
  EXPECT_EQ(*io.io_source(), code);
  EXPECT_EQ(io.message(), "io: " + code.message());
  Error sql(common::sqlite::Error{SQLITE_CONSTRAINT, "c"});
  ASSERT_NE(sql.sqlite_source(), nullptr);
  EXPECT_EQ(sql.sqlite_source()->code, SQLITE_CONSTRAINT);
}

TEST(MetricsError, QuotedListsEscapeQuotesBackslashesAndControls) {
  // The second item holds c, a backslash and a line feed. The backslash is doubled and the line
  // feed becomes a backslash and n, which gives c, three backslashes and n.
  EXPECT_EQ(quote_list({"a\"b", "c\\\n"}), "[\"a\\\"b\", \"c\\\\\\n\"]");
  EXPECT_EQ(quote_list({}), "[]");
}

}  // namespace
}  // namespace tessel::metrics
