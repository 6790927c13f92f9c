/*
 * Covers how a RunRecord is read from JSON: the accepted forms, the defaults, and the exact
 * wording of refusals. record_text derives an input from kBase by changing, dropping or repeating
 * members, and read_error reduces the outcome to one string for the tables. Reading looks at
 * types, presence, duplicates and number ranges; an empty metrics list or a negative ctx_max still
 * gets through. A record may be an object or an array of 23 elements in field order, and its
 * prompt is given by body or by sha256.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "tessel/metrics/ingest.h"

namespace tessel::metrics {
namespace {

using testing::Members;

// The values are raw JSON, so strings carry their own quotes. schema_version is absent, and a
// record without it reads as version 1.
const Members kBase = {
    {"backend", R"("tessel")"},
    {"backend_version", R"("0.3.0")"},
    {"model_namespace", R"("mlx-community")"},
    {"model", R"("Qwen3-8B")"},
    {"weight_quant", R"("4bit")"},
    {"kv_quant", R"("none")"},
    {"ctx_max", "8192"},
    {"prompt", R"({"name":"p","body":"Hello"})"},
    {"ts_utc", R"("2025-03-07T09:05:03Z")"},
    {"hardware_tag", R"("rig")"},
    {"metrics", R"([{"name":"decode_tps_warm","value":41.5}])"},
};

// Duplicate keys have to go through repeat, since changes replaces a member that is already there.
std::string record_text(const Members& changes = {}, const Members& repeat = {}) {
  return testing::object_text(kBase, changes, repeat);
}

// Returns the message without the position that text() adds for input read from text. A text that
// reads without error gives "(read)", which a case can expect like any message.
std::string read_error(const std::string& text) {
  auto read = RunRecord::from_json_text(text);
  if (read.ok()) return "(read)";
  return read.error().message;
}

TEST(RunRecordRead, ErrorTexts) {
  // The large integers lie one past a limit: 9223372036854775808 is the greatest i64 plus one, and
  // 4294967296 the greatest u32 plus one. A ctx_max of 8.0 is refused although it is whole,
  // because the written form counts. model_id fills the same field as model, so a record with both
  // is a duplicate, reported under model. When backend and metrics are both missing, backend is
  // the one named.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {record_text({}, {{"model_id", R"("x")"}}), "duplicate field `model`"},
      {record_text({}, {{"ctx_max", "1"}}), "duplicate field `ctx_max`"},
      {record_text({{"ctx_max", "8.0"}}), "invalid type: floating point `8.0`, expected i64"},
      {record_text({{"ctx_max", "9223372036854775808"}}), "invalid value: integer `9223372036854775808`, expected i64"},
      {record_text({{"schema_version", "-1"}}), "invalid value: integer `-1`, expected u32"},
      {record_text({{"schema_version", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
      {record_text({{"backend", "null"}}), "invalid type: null, expected a string"},
      {record_text({{"backend", ""}, {"metrics", ""}}), "missing field `backend`"},
      {record_text({{"hardware_tag", ""}}), "missing field `hardware_tag`"},
      {record_text({{"metrics", R"({"a":1})"}}), "invalid type: map, expected a sequence"},
      {record_text({{"metrics", R"(["x"])"}}), "invalid type: string \"x\", expected struct MetricEntry"},
      {record_text({{"metrics", R"([{"value":1}])"}}), "missing field `name`"},
      {record_text({{"metrics", R"([["decode_tps_warm"]])"}}), "invalid length 1, expected struct MetricEntry with 3 elements"},
      {record_text({{"metrics", R"([{"name":"a","name":"b"}])"}}), "duplicate field `name`"},
      {record_text({{"prompt", R"("Hello")"}}), "data did not match any variant of untagged enum PromptRef"},
      {record_text({{"prompt", R"(["p","Hello"])"}}), "data did not match any variant of untagged enum PromptRef"},
      {record_text({{"prompt", R"({"name":"p","body":1,"tokens_approx":1.5})"}}),
       "data did not match any variant of untagged enum PromptRef"},
      {record_text({{"prompt", R"({"sha256":5})"}}), "data did not match any variant of untagged enum PromptRef"},
      {"\"run\"", "invalid type: string \"run\", expected struct RunRecord"},
      {record_text() + " {}", "trailing characters"},
      {record_text({{"deep", std::string(128, '[') + std::string(128, ']')}}), "recursion limit exceeded"},
      {record_text({{"deep", std::string(127, '[') + std::string(127, ']')}}), "(read)"},  // 128 levels in all
  };
  // The unknown key deep is skipped, but its nesting still counts. The record itself is one level,
  // so 127 brackets make 128 and pass, while 128 brackets make 129 and fail.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(RunRecordRead, ErrorsFromTextCarryTheirPositionAndValuesNone) {
  auto from_text = RunRecord::from_json_text("{\n  \"ctx_max\": 8.0\n}");
  ASSERT_FALSE(from_text.ok());
  // The position is that of the last character of the number: two blanks, nine characters of key,
  // a colon and a blank put 8.0 in columns 14 to 16.
  EXPECT_EQ(from_text.error().text(), "invalid type: floating point `8.0`, expected i64 at line 2 column 16");

  auto value = testing::valid_record_json();
  value["ctx_max"] = 8.0;
  // A parsed value has no source text, so the same refusal comes without a line and column.
  auto from_value = RunRecord::from_json_value(value);
  ASSERT_FALSE(from_value.ok());
  EXPECT_EQ(from_value.error().text(), "invalid type: floating point `8.0`, expected i64");
}

TEST(RunRecordRead, DefaultsAliasesNullsAndSkippedKeys) {
  // The alias model_id stands in for the removed model, the integer 1 is accepted for a floating
  // point field, a null seed reads as unset, and the unknown key extra is skipped with its whole
  // nested value. The same holds for the unknown unit inside a metric.
  auto r = RunRecord::from_json_text(record_text(
      {{"model", ""},
       {"model_id", R"("Qwen3-8B")"},
       {"temperature", "1"},
       {"seed", "null"},
       {"extra", R"({"a":[1,{"b":[]}],"c":null})"},
       {"metrics", R"([{"name":"decode_tps_warm","unit":"tps","value":2},{"name":"ttft_cold_ms"},)"
                   R"(["prefill_tps",3,0.5]])"}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->schema_version, 1u);
  EXPECT_EQ(r->model, "Qwen3-8B");
  EXPECT_EQ(r->temperature, 1.0);
  EXPECT_FALSE(r->seed.has_value());
  EXPECT_FALSE(r->max_tokens.has_value());
  EXPECT_FALSE(r->git_sha.has_value());
  EXPECT_EQ(r->backend_version, "0.3.0");
  ASSERT_EQ(r->metrics.size(), 3u);
  EXPECT_EQ(r->metrics[0].value, 2.0);
  EXPECT_FALSE(r->metrics[1].value.has_value());
  // A metric written as an array is read by position as name, value and stddev, so 0.5 lands in
  // stddev.
  EXPECT_EQ(r->metrics[2].name, "prefill_tps");
  EXPECT_EQ(r->metrics[2].stddev, 0.5);

  auto empty = RunRecord::from_json_text(record_text({{"metrics", "[]"}, {"hardware_tag", R"("")"}, {"ctx_max", "-5"}}));
  ASSERT_TRUE(empty.ok()) << empty.error().text();  // meaning is validation's business
  EXPECT_TRUE(empty->metrics.empty());
}

TEST(RunRecordRead, PromptFormsAreTriedByBodyFirst) {
  // The members present decide the form. A name with a body makes a PromptByBody, even if the body
  // is null or a sha256 stands beside it; the sha256 form is used when there is no body.
  struct Case {
    std::string prompt;
    bool by_body;
    std::string detail;  // the body's JSON, or the sha256
  } cases[] = {
      {R"({"name":"p","body":null})", true, "null"},
      {R"({"name":"p","body":[{"role":"user","content":"hi"}],"notes":"n","tokens_approx":12})", true,
       R"([{"role":"user","content":"hi"}])"},
      {R"({"sha256":"abc","name":"p"})", false, "abc"},
      {R"({"name":"p","body":"x","sha256":"abc"})", true, R"("x")"},
  };
  for (const auto& c : cases) {
    auto r = RunRecord::from_json_text(record_text({{"prompt", c.prompt}}));
    ASSERT_TRUE(r.ok()) << c.prompt << ": " << r.error().text();
    if (c.by_body) {
      const auto* body = std::get_if<PromptByBody>(&r->prompt);
      ASSERT_NE(body, nullptr) << c.prompt;
      // The body is kept as JSON, so a string dumps with its quotes and a message list keeps its
      // structure.
      EXPECT_EQ(body->body.dump(), c.detail);
    } else {
      const auto* sha = std::get_if<PromptBySha256>(&r->prompt);
      ASSERT_NE(sha, nullptr) << c.prompt;
      EXPECT_EQ(sha->sha256, c.detail);
    }
  }
}

TEST(RunRecordRead, ArrayFormReadsFieldsByPosition) {
  // The first 22 of the 23 fields in order, with null for optional ones that are unset. metrics
  // comes last, so the uses below can append it or leave it out.
  const std::string elements =
      R"(1,"tessel","0.3.0","mlx-community","Qwen3-8B","4bit","none",8192,{"name":"p","body":"Hello"},)"
      R"("2025-03-07T09:05:03Z",null,null,"rig",null,null,null,null,null,null,null,null,null)";
  auto as_array = RunRecord::from_json_text("[" + elements + R"(,[{"name":"decode_tps_warm","value":41.5}]])");
  ASSERT_TRUE(as_array.ok()) << as_array.error().text();
  auto as_object = RunRecord::from_json_text(record_text());
  ASSERT_TRUE(as_object.ok());
  EXPECT_EQ(as_array->model, as_object->model);
  EXPECT_EQ(as_array->ctx_max, as_object->ctx_max);
  EXPECT_EQ(as_array->hardware_tag, as_object->hardware_tag);
  EXPECT_EQ(as_array->metrics.size(), 1u);

  EXPECT_EQ(read_error("[" + elements + "]"), "invalid length 22, expected struct RunRecord with 23 elements");
  // The surplus element is met after the 23 fields have been read, so its wording differs from
  // that of an array that is too short.
  EXPECT_EQ(read_error("[" + elements + ",[],1]"), "invalid length 24, expected fewer elements in array");
}

}  // namespace
}  // namespace tessel::metrics
