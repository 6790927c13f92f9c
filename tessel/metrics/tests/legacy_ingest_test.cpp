/*
 * Checks how the JSON text of an old benchmark run becomes a current RunRecord. A legacy buffer
 * text is first read into a LegacyRunRecord and then converted by to_run_record, while a Tollgate
 * text goes through try_parse_tgb in one step, which returns nothing when it declines.
 * recognize_run_record chooses among the current, legacy and Tollgate forms. The inputs start from
 * constant member lists, and a case changes a few members before the text is built. Member values
 * are raw JSON, so a string carries its own quotes, and an empty value leaves the member out.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "tessel/metrics/legacy_ingest.h"

namespace tessel::metrics {
namespace {

using testing::Members;
using Json = nlohmann::ordered_json;

// A legacy buffer record with all 14 fields.
const Members kLegacy = {
    {"backend", R"("tessel")"},
    {"backend_version", R"("0.3.0")"},
    {"model_namespace", R"("mlx-community")"},
    {"model_name", R"("Qwen3-8B-4bit")"},
    {"weight_quant", R"("4bit")"},
    {"kv_quant", R"("bf16")"},
    {"max_ctx", "8192"},
    {"prompt_body", R"({"messages":[{"role":"user","content":"hi"}]})"},
    {"ts_utc", R"("2025-03-07T09:05:03Z")"},
    {"git_sha", R"("abc123")"},
    {"prompt_tokens", "4096"},
    {"max_tokens", "32"},
    {"observations", R"([{"metric":"ttft_ms","value":12},["decode_tps",40.5],{"metric":"peak_rss_mb","value":900.0}])"},
    {"first_32_tokens", R"(["Hello", ",", 7, null, "world"])"},
};

// The eight members a legacy record cannot do without here: kLegacy less backend_version,
// prompt_body, git_sha, prompt_tokens, max_tokens and first_32_tokens. If the reader came to
// require one of those six, old records of this size would no longer import.
const Members kMinimalLegacy = {
    {"backend", R"("mlx_lm")"},          {"model_namespace", R"("mlx-community")"},
    {"model_name", R"("Qwen3-8B-4bit")"}, {"weight_quant", R"("4bit")"},
    {"kv_quant", R"("none")"},           {"max_ctx", "8192"},
    {"ts_utc", R"("2025-03-07T09:05:03Z")"}, {"observations", R"([["decode_tps",40.5]])"},
};

// A key in `changes` replaces the member of that name, or adds one that kLegacy does not hold,
// such as "hardware". Keys in `repeat` are written in addition to what is there, which is how one
// object gets the same key twice.
std::string legacy_text(const Members& changes = {}, const Members& repeat = {}) {
  return testing::object_text(kLegacy, changes, repeat);
}

// Observations come in two shapes, an object with "metric" and "value" or a pair such as
// ["decode_tps",40.5], and kLegacy mixes them in one list. Both must end as the same metric and
// value fields, in the order of the text.
TEST(LegacyRunRecordRead, AllFieldsAndTheMinimalForm) {
  auto full = LegacyRunRecord::from_json_text(legacy_text());
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->backend_version, "0.3.0");
  EXPECT_EQ(full->model_name, "Qwen3-8B-4bit");
  EXPECT_EQ(full->max_ctx, 8192);
  EXPECT_EQ(full->prompt_body, Json::parse(R"({"messages":[{"role":"user","content":"hi"}]})"));
  EXPECT_EQ(full->git_sha, "abc123");
  EXPECT_EQ(full->prompt_tokens, 4096);
  EXPECT_EQ(full->max_tokens, 32);
  // The size is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(full->observations.size(), 3u);
  EXPECT_EQ(full->observations[0].metric, "ttft_ms");
  EXPECT_EQ(full->observations[0].value, 12.0);  // a JSON integer reads as the same double
  EXPECT_EQ(full->observations[1].metric, "decode_tps");
  // All five entries count, the 7 and the null too. Reading keeps tokens that are not strings;
  // they are dropped only later, in to_run_record.
  EXPECT_EQ(full->first_32_tokens.size(), 5u);

  auto minimal = LegacyRunRecord::from_json_text(testing::object_text(kMinimalLegacy));
  ASSERT_TRUE(minimal.ok()) << minimal.error().text();
  // A field left out must read as no value, not as 0 or an empty string, so that the conversion
  // can tell "not recorded" from a recorded zero.
  EXPECT_FALSE(minimal->backend_version);
  EXPECT_FALSE(minimal->prompt_body);
  EXPECT_FALSE(minimal->git_sha);
  EXPECT_FALSE(minimal->prompt_tokens);
  EXPECT_FALSE(minimal->max_tokens);
  EXPECT_TRUE(minimal->first_32_tokens.empty());
}

// Null and a missing member are not the same thing. prompt_body may be null, but first_32_tokens
// may only be left out, since its empty list stands in for absence and not for null. Integers are
// strict: 8192.0 and "8192" are both refused for max_ctx. Unknown keys pass, even twice, while a
// known field given twice is an error.
TEST(LegacyRunRecordRead, FormRules) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  } cases[] = {
      {"prompt_body null", legacy_text({{"prompt_body", "null"}}), true},
      {"first_32_tokens null", legacy_text({{"first_32_tokens", "null"}}), false},
      {"first_32_tokens missing", legacy_text({{"first_32_tokens", ""}}), true},
      {"max_ctx with a fraction", legacy_text({{"max_ctx", "8192.0"}}), false},
      {"max_ctx as a string", legacy_text({{"max_ctx", R"("8192")"}}), false},
      {"max_ctx missing", legacy_text({{"max_ctx", ""}}), false},
      {"max_ctx null", legacy_text({{"max_ctx", "null"}}), false},
      {"observation without value", legacy_text({{"observations", R"([{"metric":"x"}])"}}), false},
      {"observation with value null", legacy_text({{"observations", R"([{"metric":"x","value":null}])"}}), false},
      {"observation array of one", legacy_text({{"observations", R"([["x"]])"}}), false},
      {"observation array of three", legacy_text({{"observations", R"([["x",1,2]])"}}), false},
      {"empty observations", legacy_text({{"observations", "[]"}}), true},
      {"extra keys at both levels",
       legacy_text({{"hardware", R"({"chip":"m5"})"}, {"observations", R"([{"metric":"x","value":1,"unit":"ms"}])"}}), true},
      {"an unknown key twice", legacy_text({}, {{"hardware", "1"}, {"hardware", "2"}}), true},
      {"a field twice", legacy_text({}, {{"max_ctx", "1"}}), false},
      {"model instead of model_name", legacy_text({{"model_name", ""}, {"model", R"("m")"}}), false},
      {"model_name null", legacy_text({{"model_name", "null"}}), false},
      {"trailing white space", legacy_text() + " \t\r\n", true},
      {"a second JSON value", legacy_text() + " {}", false},
      {"an array", "[" + legacy_text() + "]", false},
  };
  // The error text is asked for only when the read failed, so a case that wrongly succeeds prints
  // just its name.
  for (const Case& c : cases) {
    auto read = LegacyRunRecord::from_json_text(c.text);
    EXPECT_EQ(read.ok(), c.reads) << c.what << (read.ok() ? "" : ": " + read.error().text());
  }
}

// The body may be any JSON kind. A string stays a JSON string and is not parsed a second time, and
// 42 stays a number, so the stored prompt is the value that the bench script wrote.
TEST(LegacyRunRecordRead, PromptBodyKeepsItsJsonValue) {
  for (const char* raw : {R"("a plain body")", R"({"messages":[]})", R"(["a", 1])", "42"}) {
    auto read = LegacyRunRecord::from_json_text(legacy_text({{"prompt_body", raw}}));
    ASSERT_TRUE(read.ok()) << raw;
    EXPECT_EQ(read->prompt_body, Json::parse(raw)) << raw;
  }
}

// Follows one full record through the renames: model_name to model, max_ctx to ctx_max, ttft_ms to
// ttft_warm_ms and decode_tps to decode_tps_warm. The KV label "bf16" becomes "none", and
// peak_rss_mb keeps its name.
TEST(LegacyRunRecordConvert, CurrentFormOfTheRun) {
  const RunRecord r = LegacyRunRecord::from_json_text(legacy_text()).value().to_run_record();
  EXPECT_EQ(r.schema_version, 1u);
  EXPECT_EQ(r.backend, "tessel");
  EXPECT_EQ(r.backend_version, "0.3.0");
  EXPECT_EQ(r.model, "Qwen3-8B-4bit");
  EXPECT_EQ(r.weight_quant, "4bit");
  EXPECT_EQ(r.kv_quant, "none");
  EXPECT_EQ(r.ctx_max, 8192);
  EXPECT_EQ(r.git_sha, "abc123");
  // The legacy record has no member for the hardware, so this tag and the description below come
  // from the conversion itself, as does the prompt name "longctx_4k".
  EXPECT_EQ(r.hardware_tag, "m5_max_128gb");
  EXPECT_EQ(r.description, "ingested from legacy buffer (schema pre-§8.5)");
  EXPECT_FALSE(r.notes);
  EXPECT_FALSE(r.build_profile);
  EXPECT_EQ(r.output_first_64, "Hello , world");  // string tokens only
  ASSERT_EQ(r.metrics.size(), 3u);
  EXPECT_EQ(r.metrics[0].name, "ttft_warm_ms");
  EXPECT_EQ(r.metrics[1].name, "decode_tps_warm");
  EXPECT_EQ(r.metrics[2].name, "peak_rss_mb");
  EXPECT_EQ(r.metrics[1].value, 40.5);
  const auto& prompt = std::get<PromptByBody>(r.prompt);
  EXPECT_EQ(prompt.name, "longctx_4k");
  EXPECT_EQ(prompt.body, Json::parse(R"({"messages":[{"role":"user","content":"hi"}]})"));
  // Prompt notes are set only when the body was not captured, as the next test shows for the
  // minimal record.
  EXPECT_FALSE(prompt.notes);
  EXPECT_TRUE(r.validate_with(false).ok()) << r.validate_with(false).error().message();
}

// Without a prompt_body the conversion puts a fixed sentence in its place and says why in the
// prompt's notes. Both texts are compared in full: changing a single character of the placeholder
// would make new imports carry a different body from earlier ones.
TEST(LegacyRunRecordConvert, PlaceholderPromptTokensAndKvLabels) {
  const RunRecord minimal = LegacyRunRecord::from_json_text(testing::object_text(kMinimalLegacy)).value().to_run_record();
  const auto& prompt = std::get<PromptByBody>(minimal.prompt);
  EXPECT_EQ(prompt.body, "<legacy buffer record — prompt body not captured>");
  EXPECT_EQ(prompt.notes, "legacy: bench script did not capture prompt_body");
  // No tokens at all give no output, not an empty string.
  EXPECT_FALSE(minimal.output_first_64);
  EXPECT_EQ(minimal.kv_quant, "none");

  // 40 tokens of "ü" make 79 characters; the cut keeps 64 characters, not 64 bytes.
  std::string tokens = "[";
  for (int i = 0; i < 40; ++i) tokens += std::string(i ? "," : "") + "\"\u00fc\"";
  const RunRecord cut = LegacyRunRecord::from_json_text(legacy_text({{"first_32_tokens", tokens + "]"}})).value().to_run_record();
  std::string expected;
  // Each "ü" takes two bytes, so the 64 characters kept are 32 * 3 = 96 bytes. A cut at 64 bytes
  // would keep 21 whole pairs (63 bytes) and then the first half of a letter, which is invalid
  // UTF-8. The cut falls just after a blank, and that last blank stays.
  for (int i = 0; i < 32; ++i) expected += "\u00fc ";  // 32 tokens and their 32 blanks
  EXPECT_EQ(cut.output_first_64, expected);

  // Tokens are present but none is a string, so nothing is left to join and the result is again no
  // value.
  EXPECT_FALSE(LegacyRunRecord::from_json_text(legacy_text({{"first_32_tokens", "[1, true]"}})).value().to_run_record().output_first_64);
  // Only the exact "bf16" names the unquantized cache here; other labels pass through.
  EXPECT_EQ(LegacyRunRecord::from_json_text(legacy_text({{"kv_quant", R"("k8v4")"}})).value().to_run_record().kv_quant, "k8v4");
}

// A Tollgate result: a non-native backend and a hyphenated weight width.
const Members kTollgate = {
    {"backend", R"("mlx-lm")"},
    {"backend_version", R"("0.28.1")"},
    {"model_namespace", R"("mlx-community")"},
    {"model", R"("Qwen3-8B-4bit")"},
    {"weight_quant", R"("4-bit")"},
    {"ctx_max", "8192"},
    {"prompt", R"({"name":"longctx_4k","body":[{"role":"user","content":"hi"}]})"},
    {"ts_utc", R"("2025-05-10T12:00:00Z")"},
    {"hardware_tag", R"("m5_max_128gb")"},
    {"prompt_tokens", "4096"},
    {"metrics", R"([{"name":"decode_tps_warm","value":50.0}])"},
};

std::string tollgate_text(const Members& changes = {}) { return testing::object_text(kTollgate, changes); }

// A record is taken as Tollgate only if something marks it: a hyphenated backend, a compound
// weight_quant or the KV label "bf16". A compound such as "mxfp4 + kv-k8v8" is split at the plus
// into weight "mxfp4" and cache "k8v8"; with no KV part the cache is "none", whatever the record's
// own kv_quant says. A label outside the tables refuses the whole record, so that a run is not
// filed under a wrong configuration.
TEST(TollgateRecord, RecognitionAndNameTables) {
  struct Case {
    const char* what;
    Members changes;
    std::optional<std::array<const char*, 3>> converted;  // backend, weight, kv; none: nothing returned
  } cases[] = {
      {"hyphenated backend and width", {}, {{"mlx_lm", "4bit", "none"}}},
      {"turboquant backend", {{"backend", R"("mlx-lm-turboquant")"}}, {{"mlx_lm_tq", "4bit", "none"}}},
      {"llama_cpp is recognised but has no mapping", {{"backend", R"("llama_cpp")"}}, std::nullopt},
      {"compound on a native backend", {{"backend", R"("tessel")"}, {"weight_quant", R"("mxfp4 + kv-k8v8")"}}, {{"tessel", "mxfp4", "k8v8"}}},
      {"native record left alone", {{"backend", R"("tessel")"}, {"weight_quant", R"("8bit")"}, {"kv_quant", R"("k8v4")"}}, std::nullopt},
      {"kv bf16 marks the record", {{"backend", R"("omlx")"}, {"weight_quant", R"("q8_0")"}, {"kv_quant", R"("bf16")"}}, {{"omlx", "q8_0", "none"}}},
      {"a plus without blanks around it", {{"weight_quant", R"("8bit +  ")"}}, {{"mlx_lm", "8bit", "none"}}},
      {"the record's kv_quant is ignored", {{"kv_quant", R"("k8v8")"}}, {{"mlx_lm", "4bit", "none"}}},
      {"weight token before a remark", {{"weight_quant", R"("mxfp4 (per-tensor scales) + kv-planar")"}}, {{"mlx_lm", "mxfp4", "planar"}}},
      {"kv-bf16", {{"weight_quant", R"("4-bit + kv-bf16")"}}, {{"mlx_lm", "4bit", "none"}}},
      {"kv-none", {{"weight_quant", R"("3-bit + kv-none")"}}, {{"mlx_lm", "3bit", "none"}}},
      {"kv-turbo4", {{"weight_quant", R"("2-bit + kv-turbo4")"}}, {{"mlx_lm", "2bit", "turbo4"}}},
      {"unknown kv part", {{"weight_quant", R"("4-bit + kv-k2v2")"}}, std::nullopt},
      {"unknown weight token", {{"weight_quant", R"("int4")"}}, std::nullopt},
      {"no weight token", {{"weight_quant", R"("  + kv-k8v4")"}}, std::nullopt},
      {"unknown backend", {{"backend", R"("tgi")"}}, std::nullopt},
      {"empty metrics", {{"metrics", "[]"}}, std::nullopt},
      {"no ts_utc", {{"ts_utc", ""}}, std::nullopt},
      {"no ctx_max", {{"ctx_max", ""}}, std::nullopt},
      {"no hardware_tag (a recognition key)", {{"hardware_tag", ""}}, std::nullopt},
      {"schema_version is not a key of the harness", {{"schema_version", "1"}}, {{"mlx_lm", "4bit", "none"}}},
      {"model_id is no name of model", {{"model", ""}, {"model_id", R"("m")"}}, std::nullopt},
      // Changed: a weight label of the store stands for itself (the table took only "8bit").
      {"4bit as it stands", {{"backend", R"("tessel")"}, {"weight_quant", R"("4bit")"}, {"kv_quant", R"("bf16")"}}, {{"tessel", "4bit", "none"}}},
      // Changed: "affine" names no width; it no longer becomes 8bit.
      {"affine refused", {{"weight_quant", R"("affine + kv-k8v4")"}}, std::nullopt},
      // Changed: each KV part keeps its own cache (the table filed these under k8v4 and turbo4).
      {"kv-k4v4 is its own cache", {{"weight_quant", R"("4-bit + kv-k4v4")"}}, {{"mlx_lm", "4bit", "k4v4"}}},
      {"kv-turbo3 is its own cache", {{"weight_quant", R"("mxfp4 + kv-turbo3")"}}, {{"mlx_lm", "mxfp4", "turbo3"}}},
      {"kv-turbo3_v4 is its own cache", {{"weight_quant", R"("4-bit + kv-turbo3_v4")"}}, {{"mlx_lm", "4bit", "turbo3_v4"}}},
      {"kv-turbo4_v4 is its own cache", {{"weight_quant", R"("4-bit + kv-turbo4_v4")"}}, {{"mlx_lm", "4bit", "turbo4_v4"}}},
  };
  for (const Case& c : cases) {
    auto converted = try_parse_tgb(tollgate_text(c.changes));
    // Asserted because the lines below dereference both optionals. A mismatch here ends the test,
    // and the cases after it do not run.
    ASSERT_EQ(converted.has_value(), c.converted.has_value()) << c.what;
    if (!converted) continue;
    EXPECT_EQ(converted->backend, (*c.converted)[0]) << c.what;
    EXPECT_EQ(converted->weight_quant, (*c.converted)[1]) << c.what;
    EXPECT_EQ(converted->kv_quant, (*c.converted)[2]) << c.what;
  }
  // Text that is no JSON, JSON that is no object, and an object followed by a second value all
  // give nothing. The return type has no place for a reason, so a caller that wants one must get
  // it from another reader.
  EXPECT_FALSE(try_parse_tgb("not json"));
  EXPECT_FALSE(try_parse_tgb("[1, 2]"));
  EXPECT_FALSE(try_parse_tgb(tollgate_text() + " {}"));
}

// When the prompt is an object with a "body" member, that member is the body, even if it is null;
// otherwise the whole prompt value is. The name is used only if it is a string, so
// {"name":7,"text":"x"} falls back to "longctx_4k" and keeps the 7 inside its body.
TEST(TollgateRecord, PromptNameAndBody) {
  struct Case {
    const char* prompt;
    const char* name;
    const char* body;
  } cases[] = {
      {R"({"name":"chat_short","body":{"messages":[]}})", "chat_short", R"({"messages":[]})"},
      {R"("just the text")", "longctx_4k", R"("just the text")"},
      {R"({"name":7,"text":"x"})", "longctx_4k", R"({"name":7,"text":"x"})"},
      {R"({"body":null})", "longctx_4k", "null"},
      {"null", "longctx_4k", "null"},
  };
  for (const Case& c : cases) {
    auto converted = try_parse_tgb(tollgate_text({{"prompt", c.prompt}}));
    ASSERT_TRUE(converted) << c.prompt;
    const auto& prompt = std::get<PromptByBody>(converted->prompt);
    EXPECT_EQ(prompt.name, c.name) << c.prompt;
    EXPECT_EQ(prompt.body, Json::parse(c.body)) << c.prompt;
    // The count comes from the record's prompt_tokens, not from the prompt value, and so is the
    // same for each shape.
    EXPECT_EQ(prompt.tokens_approx, 4096) << c.prompt;
    EXPECT_FALSE(prompt.notes) << c.prompt;
  }
  // A null body converts; validation then refuses it.
  auto null_body = try_parse_tgb(tollgate_text({{"prompt", "null"}}));
  EXPECT_EQ(null_body->validate_with(false).error().kind(), ErrorKind::InvalidPrompt);
}

// The origin is always left in the notes: a record without notes gets a fixed sentence, and one
// with notes keeps its text and gains a suffix in parentheses. Optional members such as seed and
// output_first_64 are carried over unchanged.
TEST(TollgateRecord, NotesAndCarriedFields) {
  auto without = try_parse_tgb(tollgate_text());
  EXPECT_EQ(without->notes, "ingested from TGB May-10 buffer (compound weight_quant)");
  auto with = try_parse_tgb(tollgate_text({{"notes", R"("warm run")"}, {"seed", "7"}, {"output_first_64", R"("Hi")"}}));
  EXPECT_EQ(with->notes, "warm run (ingested from TGB May-10 buffer)");
  EXPECT_EQ(with->seed, 7);
  EXPECT_EQ(with->output_first_64, "Hi");
  EXPECT_EQ(with->backend_version, "0.28.1");
  // The input has no schema_version; the conversion sets it.
  EXPECT_EQ(with->schema_version, 1u);
  EXPECT_EQ(with->model, "Qwen3-8B-4bit");
  EXPECT_TRUE(with->validate_with(false).ok()) << with->validate_with(false).error().message();
}

// The forms are tried in a fixed order, and a text that fails in an earlier form may still be
// accepted as a Tollgate file. When that fallback declines as well, the error reported is the one
// from the earlier attempt, since it tells more than "not a Tollgate file" would.
TEST(RecordRecognition, CurrentThenLegacyThenTollgate) {
  const std::string current = testing::valid_record_json().dump();
  // The timestamp is still a string, so the record reads well and fails only in validation. That
  // makes the expected error an Error and not a RecordReadError.
  const std::string invalid_current = [] {
    Json j = testing::valid_record_json();
    j["ts_utc"] = "yesterday";
    return j.dump();
  }();
  // Reads as a current record, fails validation on its backend, converts as a Tollgate file.
  const std::string tollgate_lookalike = [] {
    Json j = testing::valid_record_json();
    j["backend"] = "mlx-lm";
    j["weight_quant"] = "4-bit";
    return j.dump();
  }();
  // Fails to read as a legacy record (no max_ctx) and reads as a Tollgate file.
  const std::string legacy_without_ctx = tollgate_text({{"model_name", R"("Qwen3-8B-4bit")"}, {"prompt", R"("p")"}});

  // An empty `form` means that the text must be refused. A legacy record with an empty
  // observations list is such a case: LegacyRunRecord reads it, but recognition passes it over and
  // reports the current form's complaint about `model`, a key that legacy records spell
  // model_name.
  struct Case {
    const char* what;
    std::string text;
    std::optional<RecordForm> form;
    size_t error_index = 0;  // when no form: 0 reading, 1 validation
    std::string error;
  } cases[] = {
      {"current", current, RecordForm::Current, 0, ""},
      {"legacy buffer", legacy_text(), RecordForm::LegacyBuffer, 0, ""},
      {"tollgate with a string prompt", tollgate_text({{"prompt", R"("p")"}}), RecordForm::Tollgate, 0, ""},
      {"current failing validation but a tollgate file", tollgate_lookalike, RecordForm::Tollgate, 0, ""},
      {"legacy key but not a legacy record", legacy_without_ctx, RecordForm::Tollgate, 0, ""},
      {"current failing validation", invalid_current, std::nullopt, 1,
       "ingest: invalid timestamp 'yesterday' — must be ISO-8601 UTC"},
      {"legacy failing validation, no fallback", legacy_text({{"ts_utc", R"("noon")"}}), std::nullopt, 1,
       "ingest: invalid timestamp 'noon' — must be ISO-8601 UTC"},
      {"legacy without observations", legacy_text({{"observations", "[]"}}), std::nullopt, 0, "missing field `model`"},
      {"not JSON", "{", std::nullopt, 0, "EOF while parsing an object"},
  };
  for (const Case& c : cases) {
    auto recognized = recognize_run_record(c.text);
    ASSERT_EQ(recognized.ok(), c.form.has_value()) << c.what;
    if (c.form) {
      EXPECT_EQ(recognized->form, *c.form) << c.what;
      continue;
    }
    const RecognitionError& error = recognized.error();
    // The variant's index is checked first, because std::get throws when asked for the alternative
    // that is not held.
    ASSERT_EQ(error.index(), c.error_index) << c.what;
    const std::string message =
        error.index() == 0 ? std::get<RecordReadError>(error).message : std::get<Error>(error).message();
    // Only the start of the message is compared, so a parser may add details such as a position
    // after it.
    EXPECT_TRUE(message.starts_with(c.error)) << c.what << ": " << message;
  }
}

}  // namespace
}  // namespace tessel::metrics
