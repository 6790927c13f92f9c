/*
 * Pins down the rules a run record must meet and the reading of its timestamps. Each rule case
 * builds a fresh valid record, changes it through an edit function and compares the resulting
 * error text, so the wording of the messages is tested along with the rules. The timestamp tests
 * call the parser and the UTC converter directly, without a record. No state passes from one case
 * to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "fixture.h"
#include "tessel/metrics/ingest.h"

namespace tessel::metrics {
namespace {

using testing::valid_record;
using Edit = std::function<void(RunRecord&)>;

// The error text of a valid record after an edit, or "ok".
std::string verdict(const Edit& edit, bool allow_legacy = false) {
  RunRecord r = valid_record();
  // The edit works in place on a record made for this call alone, so a case need not undo its
  // change.
  edit(r);
  auto checked = r.validate_with(allow_legacy);
  return checked.ok() ? "ok" : checked.error().message();
}

// The edit keeps its own copy of the version because it runs after this function has returned.
// std::nullopt clears the field and is reported as <null>; an empty string is reported as quoted
// text.
Edit backend_version(std::optional<std::string> v) {
  return [v](RunRecord& r) { r.backend_version = v; };
}

const std::string kMissingVersion =
    "ingest: backend 'tessel' requires a semver backend_version (MAJOR.MINOR.PATCH), got ";

TEST(RunRecordValidation, RulesAndTheirMessages) {
  // Limits are tried on both sides: temperature 2.0 passes and 2.0000001 fails, and a digest needs
  // exactly 64 hex digits in either case. A metric name is looked up even if its value is null,
  // but a record with no usable value is refused before that, so 'nope' with a null gets the
  // empty-array message. NaN counts as no value.
  struct Case {
    Edit edit;
    std::string message;  // "ok", or the start of the error text
  } cases[] = {
      {[](RunRecord&) {}, "ok"},
      {[](RunRecord& r) { r.schema_version = 0; }, "ok"},
      {[](RunRecord& r) { r.schema_version = 2; },
       "ingest: invalid value for schema_version: record declares v2, this binary understands up to v1 — upgrade tessel"},
      {[](RunRecord& r) { r.backend = "Llama.CPP"; }, "ok"},
      {[](RunRecord& r) { r.backend = "mlx"; },
       "identity: 'mlx' is not a valid backend; allowed: [\"tessel\", \"mlx_lm\", \"mlx_lm_tq\", \"paroquant\", "
       "\"omlx\", \"ollama\", \"vllm\", \"llama_cpp\"]"},
      // Every spelling of tessel is tessel's own run and needs its version.
      {[](RunRecord& r) { r.backend = "TESSEL", r.backend_version.reset(); }, kMissingVersion + "<null>."},
      {[](RunRecord& r) { r.backend = "Tessel", r.backend_version = "1.2"; }, kMissingVersion + "\"1.2\"."},
      {backend_version(std::nullopt), kMissingVersion + "<null>."},
      {[](RunRecord& r) { r.weight_quant = "Q4"; }, "identity: 'Q4' is not a valid weight_quant; allowed: [\"bf16\""},
      {[](RunRecord& r) { r.weight_quant = "MXFP4"; }, "ok"},
      {[](RunRecord& r) { r.kv_quant = ""; }, "ok"},
      {[](RunRecord& r) { r.kv_quant = "anything at all"; }, "ok"},
      {[](RunRecord& r) { r.ctx_max = 0; }, "ingest: invalid value for ctx_max: must be > 0, got 0"},
      {[](RunRecord& r) { r.ctx_max = -5; }, "ingest: invalid value for ctx_max: must be > 0, got -5"},
      {[](RunRecord& r) { r.ts_utc = "2025-03-07T09:05:03"; },
       "ingest: invalid timestamp '2025-03-07T09:05:03' — must be ISO-8601 UTC"},
      {[](RunRecord& r) { r.ts_utc = "2025-03-07T09:05:03+02:00"; }, "ok"},
      {[](RunRecord& r) { r.ts_utc = "2025-03-07T09:05:03.25Z"; }, "ok"},
      {[](RunRecord& r) { r.hardware_tag = " "; }, "ok"},
      {[](RunRecord& r) { r.hardware_tag = ""; }, "ingest: invalid value for hardware_tag: must not be empty"},
      {[](RunRecord& r) { r.prompt = PromptBySha256{std::string(64, 'A')}; }, "ok"},
      {[](RunRecord& r) { r.prompt = PromptBySha256{std::string(63, 'a')}; },
       "ingest: missing or invalid prompt — sha256 must be a 64-character hex string, got \"" + std::string(63, 'a') + "\""},
      {[](RunRecord& r) { r.prompt = PromptBySha256{std::string(65, 'a')}; }, "ingest: missing or invalid prompt — sha256"},
      {[](RunRecord& r) { r.prompt = PromptBySha256{std::string(63, 'a') + "g"}; }, "ingest: missing or invalid prompt — sha256"},
      {[](RunRecord& r) { r.prompt = PromptByBody{"", nullptr, {}, {}}; }, "ingest: missing or invalid prompt — name must not be empty"},
      {[](RunRecord& r) { r.prompt = PromptByBody{"p", nullptr, {}, {}}; }, "ingest: missing or invalid prompt — body must not be null"},
      {[](RunRecord& r) { r.temperature = 0.0; }, "ok"},
      {[](RunRecord& r) { r.temperature = 2.0; }, "ok"},
      {[](RunRecord& r) { r.temperature = 2.0000001; }, "ingest: invalid value for temperature: must be in 0.0..=2.0, got 2.0000001"},
      {[](RunRecord& r) { r.temperature = -0.1; }, "ingest: invalid value for temperature: must be in 0.0..=2.0, got -0.1"},
      {[](RunRecord& r) { r.temperature = 3.0; }, "ingest: invalid value for temperature: must be in 0.0..=2.0, got 3"},
      {[](RunRecord& r) { r.temperature = std::nan(""); }, "ingest: invalid value for temperature: must be in 0.0..=2.0, got NaN"},
      {[](RunRecord& r) { r.metrics.clear(); }, "ingest: metrics array is empty or all values are null"},
      {[](RunRecord& r) { r.metrics = {{"nope", {}, {}}, {"decode_tps_warm", {}, 1.0}}; },
       "ingest: metrics array is empty or all values are null"},
      {[](RunRecord& r) { r.metrics = {{"decode_tps_warm", std::nan(""), {}}}; },
       "ingest: metrics array is empty or all values are null"},
      {[](RunRecord& r) { r.metrics.push_back({"ttft_warm_ms", std::nan(""), {}}); }, "ok"},
      {[](RunRecord& r) { r.metrics.push_back({"Decode_TPS_Warm", {}, {}}); },
       "unknown metric: 'Decode_TPS_Warm' (not in registry; see docs/METRICS_DB.md §4)"},
      {[](RunRecord& r) { r.metrics[0].value = -1e300; }, "ok"},
      // Only the first broken rule is reported.
      {[](RunRecord& r) { r.ctx_max = 0, r.hardware_tag = ""; }, "ingest: invalid value for ctx_max: must be > 0, got 0"},
      {[](RunRecord& r) { r.backend = "mlx", r.schema_version = 9; }, "ingest: invalid value for schema_version"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string got = verdict(cases[i].edit);
    // Only as many characters as the expected text has are compared, so a long message can be
    // given by its start. A shorter result stays whole and so differs.
    EXPECT_EQ(got.substr(0, cases[i].message.size()), cases[i].message) << "case " << i << ": " << got;
  }
}

// A version is three runs of digits parted by dots, leading zeros allowed, with an optional tail
// after '-' or '+'. The edits change the version alone, so the test relies on the valid record
// being a tessel run.
TEST(RunRecordValidation, BackendVersionOfTesselsOwnRuns) {
  for (const char* version : {"0.3.0", "1.2.3-rc.1", "1.2.3+build.5", "01.002.0003", "1.2.3-"})
    EXPECT_EQ(verdict(backend_version(version)), "ok") << version;
  // The one extra character is the opening quote. It shows that the value was reported as text, so
  // even an empty version is told apart from <null>.
  for (const char* version : {"1.2", "1.2.3.4", "1.2.3.", "v1.2.3", "1..3", "", "-1.2.3", "1.2.x"})
    EXPECT_EQ(verdict(backend_version(version)).substr(0, kMissingVersion.size() + 1), kMissingVersion + "\"")
        << version;
  EXPECT_EQ(verdict(backend_version("a\"b")).substr(0, kMissingVersion.size() + 7), kMissingVersion + "\"a\\\"b\".");
  // allow_legacy lifts the version rule for a missing version and for a malformed one.
  EXPECT_EQ(verdict(backend_version(std::nullopt), true), "ok");
  EXPECT_EQ(verdict(backend_version("junk"), true), "ok");
}

// 'T' and 'Z' may be lower case, a blank may replace the 'T', and the offset may lack its colon,
// but there must be an offset. Second 60 is accepted.
TEST(RunRecordValidation, TimestampForms) {
  for (const char* ok : {"2025-03-07T09:05:03Z", "2024-02-29T23:59:59z", "2025-03-07t09:05:03-05:30",
                         "2025-03-07 09:05:03+0200", "2016-12-31T23:59:60Z"})
    EXPECT_TRUE(is_iso8601_with_offset(ok)) << ok;
  // The calendar is checked as well as the shape: 29 February passes in 2024 and fails in 2023. A
  // decimal point needs a digit after it, and a trailing blank is not trimmed.
  for (const char* bad : {"2025-03-07", "2025-03-07T09:05:03", "2025-03-07T09:05Z", "2023-02-29T00:00:00Z",
                          "2025-13-01T00:00:00Z", "2025-03-07T24:00:00Z", "2025-03-07T09:05:03.Z",
                          "2025-03-07T09:05:03Z ", "2025-03-07T09:05:03+2:00", "", "yesterday"})
    EXPECT_FALSE(is_iso8601_with_offset(bad)) << bad;
}

// The stored time is the written time minus its offset: 01:30 at +02:00 becomes 23:30 on the day
// before. Fractions are cut off, not rounded, so 03.999 seconds is stored as 03.
TEST(RunRecordValidation, TimestampsAreStoredInUtc) {
  struct Case {
    const char* written;
    const char* stored;
  } cases[] = {
      {"2025-03-07T09:05:03Z", "2025-03-07T09:05:03Z"},
      {"2025-03-07t09:05:03.999z", "2025-03-07T09:05:03Z"},
      {"2025-03-07T09:05:03+02:00", "2025-03-07T07:05:03Z"},
      {"2025-03-07 01:30:00+0200", "2025-03-06T23:30:00Z"},   // back over midnight
      {"2024-02-28T22:00:00-05:30", "2024-02-29T03:30:00Z"},  // into a leap day
      {"2025-12-31T23:59:59-00:01", "2026-01-01T00:00:59Z"},  // into the next year
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},       // a leap second carries over
      {"1969-12-31T23:00:00-02:00", "1970-01-01T01:00:00Z"},
  };
  for (const Case& c : cases) {
    auto stored = utc_timestamp(c.written);
    ASSERT_TRUE(stored.ok()) << c.written;
    EXPECT_EQ(*stored, c.stored) << c.written;
  }
  // A result outside the years 0000 to 9999 is refused even when the written form is valid. For
  // example, 23:30 at -01:00 on the last day of 9999 would be 00:30 in year 10000.
  for (const char* bad : {"2025-03-07T09:05:03", "0000-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"}) {
    auto refused = utc_timestamp(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidTimestamp) << bad;
  }
}

}  // namespace
}  // namespace tessel::metrics
