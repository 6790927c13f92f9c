/*
 * Checks the helpers that bring old benchmark results into the store's terms. Free-form backend,
 * KV and weight labels are reduced to fixed names, and a combined signature is first split and its
 * weight half then normalized. Prompts are built from a JSON file or from a token count, and rows
 * already imported are found by a hash key at the start of their notes. The tests share no state:
 * the key lookup opens its own database and the prompt file test its own folder.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "seed.h"
#include "tessel/metrics/migrate/legacy.h"
#include "tessel/metrics/migrate/normalize.h"
#include "tessel/metrics/migrate/tgb_csv.h"

namespace tessel::metrics {
namespace {

using Json = nlohmann::ordered_json;

// Blanks around the name are cut, the wide U+3000 too, and case does not matter. A blank inside is
// not removed, so "mlx lm" is unknown. Unknown names give no value, and the caller must handle the
// row without a backend.
TEST(LegacyNormalize, Backends) {
  struct Case {
    const char* text;
    std::optional<const char*> backend;
  } cases[] = {
      {"  MLX-LM-TurboQuant ", "mlx_lm_tq"}, {"vLLM-MLX", "vllm"},   {"Paro", "paroquant"},
      {"TESSEL", "tessel"},                   {"mlxlm", "mlx_lm"},    {"mlx_lm_turboquant", "mlx_lm_tq"},
      {"paro_quant", "paroquant"},            {"O_MLX", "omlx"},      {"ollama", "ollama"},
      {"mlx-lm-tq", "mlx_lm_tq"},             {"\u3000vllm\t", "vllm"},
      {"llama.cpp", std::nullopt},            {"llama_cpp", std::nullopt}, {"mlx", std::nullopt},
      {"", std::nullopt},                     {"mlx lm", std::nullopt},
  };
  for (const Case& c : cases) {
    auto backend = normalize_csv_backend(c.text);
    // Both sides fall back to the same marker, so an unexpected "no value" is compared and printed
    // like any other result.
    EXPECT_EQ(backend.value_or("(none)"), c.backend.value_or("(none)")) << c.text;
  }
}

// Unlike the backend lookup this one cannot refuse: each text gives a label. An unknown label is
// only trimmed and lowercased, as " K4V4" to "k4v4", which keeps runs with different caches apart.
TEST(LegacyNormalize, KvLabels) {
  struct Case {
    const char* text;
    const char* label;
  } cases[] = {
      {" K8V4 ", "k8v4"}, {"Turbo8", "turbo8"}, {"k8v8", "k8v8"}, {"planar", "planar"}, {"turbo4", "turbo4"},
      // Every written form of an unquantized cache.
      {"", "none"}, {"-", "none"}, {"\u2013", "none"}, {"None", "none"}, {"BF16", "none"}, {"bf16 kv", "none"},
      {"full ctx cache", "none"}, {"(full ctx cache)", "none"},
      // Changed: a label the table does not hold keeps its own cache instead of "none".
      {"turbo3", "turbo3"}, {" K4V4", "k4v4"}, {"rotor_v_3", "rotor3"}, {"f16", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_kv_quant(c.text), c.label) << c.text;
}

// The order of the checks decides. "mxfp4" wins over a later "8bit", and a final "-4bit" wins over
// "paro". The plain width counts at the end of the name, so "-4bit-DWQ" and even "-4bit " with a
// blank fall through to the default "bf16", while "-mlx-2bit-dwq" is recognised.
TEST(LegacyNormalize, WeightFromModelName) {
  struct Case {
    const char* model;
    const char* weight;
  } cases[] = {
      {"Qwen3-8B-MLX-4bit", "4bit"},        {"Qwen3-8B-4bit-DWQ", "bf16"},      {"gpt-oss-20b-MXFP4-Q8", "mxfp4"},
      {"Qwen3-30B-A3B-mlx-2bit-dwq", "2bit"}, {"Llama-3-8B-Q8_0", "q8_0"},        {"model-q8_0-gguf", "q8_0"},
      {"Qwen3-8B-Q4_K_M", "q4_k_m"},        {"Qwen3-4B-paroquant-w4", "paro"},  {"qwen3-8b-paro-4bit", "4bit"},
      {"Qwen3-8B", "bf16"},                 {"", "bf16"},                       {"Qwen3-8B-mxfp4-8bit", "mxfp4"},
      {"m-mxfp8", "mxfp8"},                 {"m-NVFP4-x", "nvfp4"},             {"m_3bit", "3bit"},
      {"m-5bit", "5bit"},                   {"m_6bit", "6bit"},                 {"m-8bit", "8bit"},
      {"m_paro", "paro"},                   {"m-fp16", "bf16"},                 {"m-4bit ", "bf16"},
  };
  for (const Case& c : cases) EXPECT_EQ(infer_weight_quant_from_model(c.model), c.weight) << c.model;
}

// Keys are kept as text in the notes of stored rows. If the digest or its lower-case form changed,
// rows imported earlier would no longer be matched and would be added again.
TEST(LegacyNormalize, Sha256Hex) {
  EXPECT_EQ(hex_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The remark from "(" on is cut first, then the rest is split at "/" and trimmed: "4bit/k8v4
// (remark)" gives "4bit" and "k8v4". Without a slash everything is the weight part, even a KV
// label such as "turbo4", which then normalizes to "bf16". Note that "fp16" stays "fp16" here,
// whereas a model name ending in "-fp16" gives "bf16".
TEST(LegacyNormalize, QuantSignaturesAndWeightLabels) {
  struct Case {
    const char* signature;
    const char* weight_part;
    const char* kv_part;
    const char* weight;
  } cases[] = {
      {"4bit/k8v4 (remark)", "4bit", "k8v4", "4bit"},  // changed: "4bit" stands for itself, not bf16
      {"mxfp4", "mxfp4", "none", "mxfp4"},
      {"k8v4", "k8v4", "none", "bf16"},
      {"8bit (group/64)", "8bit", "none", "8bit"},  // the "(" hides the "/"; changed as 4bit
      {" mlx-4bit / turbo4 ", "mlx-4bit", "turbo4", "4bit"},
      {"k8v8/planar", "k8v8", "planar", "bf16"},
      {"turbo4", "turbo4", "none", "bf16"},
      {"BF16 KV", "BF16 KV", "none", "bf16"},
      {"(full ctx cache)", "", "none", "bf16"},
      {"Q4_K_M/none", "Q4_K_M", "none", "q4_k_m"},  // changed as 4bit (was bf16)
      {"something-6bit/k8v4", "something-6bit", "k8v4", "6bit"},
      {"fp16/none", "fp16", "none", "fp16"},  // changed as 4bit (was bf16)
      // Changed: a bare "affine" has no width; it stays for the whitelist to refuse.
      {"affine/k8v4", "affine", "k8v4", "affine"},
  };
  for (const Case& c : cases) {
    const QuantSignature split = split_quant_signature(c.signature);
    EXPECT_EQ(split.weight, c.weight_part) << c.signature;
    EXPECT_EQ(split.kv, c.kv_part) << c.signature;
    EXPECT_EQ(normalize_weight_quant(split.weight), c.weight) << c.signature;
  }
}

// No count and 4096 both mean the default prompt, with its notes replaced. Any other count gets a
// placeholder named after the number, so rows with different unknown prompts are not merged.
TEST(LegacyPrompts, ResolveByTokenCount) {
  PromptByBody base{"longctx_4k", Json::array({"m"}), "file notes", 4100};
  for (std::optional<int64_t> tokens : {std::optional<int64_t>(), std::optional<int64_t>(4096)}) {
    const PromptByBody p = resolve_prompt_ref(tokens, base);
    EXPECT_EQ(p.name, "longctx_4k");
    EXPECT_EQ(p.body, base.body);
    // The file says 4100 and the row 4096; the file's count wins.
    EXPECT_EQ(p.tokens_approx, 4100);
    EXPECT_EQ(p.notes, "legacy-import: prompt_tokens=4096 → longctx_4k.json per §7.3");
  }
  EXPECT_EQ(base.notes, "file notes");  // the default is copied, not changed
  // A negative count is not refused but goes into the name as it stands, "legacy_unknown_-5".
  for (int64_t n : {int64_t{2048}, int64_t{-5}}) {
    const PromptByBody p = resolve_prompt_ref(n, base);
    const std::string text = std::to_string(n);
    EXPECT_EQ(p.name, "legacy_unknown_" + text);
    EXPECT_EQ(p.body, "<UNKNOWN BODY: legacy TGB row, prompt_tokens=" + text + ">");
    EXPECT_EQ(p.notes, "prompt_tokens=" + text + " from row; unknown prompt; flag for cleanup");
    EXPECT_EQ(p.tokens_approx, n);
  }
}

// "messages" is the body only when it is an array; otherwise the whole document is. A member of
// the wrong type is dropped without an error: 4096.0, "4096" and 9223372036854775808, one more
// than int64_t holds, all leave the count empty.
TEST(LegacyPrompts, DefaultPromptFromTheFile) {
  struct Case {
    const char* document;
    const char* name;
    const char* body;  // the whole document when null
    std::optional<int64_t> tokens;
    std::optional<const char*> notes;
  } cases[] = {
      {R"({"name":"long","messages":[{"role":"user"}],"tokens_approx":4096,"notes":"n"})", "long", R"([{"role":"user"}])", 4096, "n"},
      {R"({"messages":"text"})", "longctx_4k", nullptr, std::nullopt, std::nullopt},
      {R"({"name":5,"messages":[],"tokens_approx":4096.0})", "longctx_4k", "[]", std::nullopt, std::nullopt},
      {R"({"messages":[],"tokens_approx":"4096","notes":1})", "longctx_4k", "[]", std::nullopt, std::nullopt},
      {R"({"messages":[],"tokens_approx":9223372036854775808})", "longctx_4k", "[]", std::nullopt, std::nullopt},
      {R"(["a"])", "longctx_4k", nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json document = Json::parse(c.document);
    const PromptByBody p = default_prompt_from_document(document);
    EXPECT_EQ(p.name, c.name) << c.document;
    EXPECT_EQ(p.body, c.body ? Json::parse(c.body) : document) << c.document;
    EXPECT_EQ(p.tokens_approx, c.tokens) << c.document;
    // Only the presence of notes is compared here, not their text.
    EXPECT_EQ(p.notes.has_value(), c.notes.has_value()) << c.document;
  }

  testkit::TempDir dir("legacy-prompt");
  auto missing = read_default_prompt(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().message(),
            "io: reading prompt file " + (dir / "longctx_4k.json").string() + ": No such file or directory");
  // The same path now exists but holds cut-off JSON, which must be reported as Schema and not as
  // Io.
  dir.write("longctx_4k.json", "{\"messages\": [");
  auto broken = read_default_prompt(dir.path());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Schema);
  EXPECT_TRUE(broken.error().message().starts_with("schema: prompt file " + (dir / "longctx_4k.json").string() +
                                                   " is not valid JSON: "))
      << broken.error().message();
}

// The query for one key and the set loaded once must give the same answer for each key, or an
// import would skip different rows depending on which it used.
TEST(LegacyKeys, LookupByNotesPrefix) {
  testing::TempDb db;
  const std::string key = hex_sha256("csv|a");
  const std::string other = hex_sha256("csv|b");
  EXPECT_FALSE(observation_exists_by_legacy_key(db.conn, key).value());
  EXPECT_FALSE(LegacyKeySet::load(db.conn).value().contains(key));

  testing::Seeder seeder(db.conn);
  testing::SeedRun run;
  run.metrics = {{"decode_tps_warm", 10}};
  run.notes = "legacy_run_key=" + key + "; migrated from TGB summary.csv";
  seeder.add(run);
  run.notes = "see legacy_run_key=" + other;  // the key, but not at the start
  seeder.add(run);
  // LIKE folds ASCII case and "_" matches any one character.
  const std::string shouted = hex_sha256("csv|c");
  std::string upper = shouted;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  run.notes = "LEGACY-RUN-KEY=" + upper;
  seeder.add(run);

  const LegacyKeySet keys = LegacyKeySet::load(db.conn).value();
  // The third key is probed in lower case although its note has it in capitals with hyphens, so
  // the set has to follow the loose matching of LIKE.
  for (const auto& [probe, present] : {std::pair{key, true}, {other, false}, {shouted, true}, {hex_sha256("csv|d"), false}}) {
    EXPECT_EQ(observation_exists_by_legacy_key(db.conn, probe).value(), present) << probe;
    EXPECT_EQ(keys.contains(probe), present) << probe;
  }
  // A key added by hand counts at once, though the database has it only in the middle of a note.
  LegacyKeySet grown = keys;
  grown.insert(other);
  EXPECT_TRUE(grown.contains(other));
}

TEST(LegacyReport, PrintedForm) {
  EXPECT_EQ(MigrateReport{}.to_json_line(),
            R"({"tessel_jsonl_files_read":0,"tessel_jsonl_rows_total":0,"tessel_jsonl_rows_inserted":0,)"
            R"("tessel_jsonl_rows_skipped":0,"tessel_jsonl_parse_failures":0,"tgb_csv_rows_total":0,)"
            R"("tgb_csv_rows_inserted":0,"tgb_csv_rows_skipped":0,"tgb_csv_parse_failures":0,"records_md_cells_added":0})");
  // The plain counters all get different numbers, so two swapped fields would show. Failure lists
  // print as their length: the entry {2, "z"} prints as 1, not 2.
  MigrateReport report;
  report.tessel_jsonl_files_read = 1;
  report.tessel_jsonl_rows_total = 2;
  report.tessel_jsonl_rows_inserted = 3;
  report.tessel_jsonl_rows_skipped = 4;
  report.tessel_jsonl_parse_failures = {{"a", "x"}, {"b", "y"}};
  report.tgb_csv_rows_total = 6;
  report.tgb_csv_rows_inserted = 7;
  report.tgb_csv_rows_skipped = 8;
  report.tgb_csv_parse_failures = {{2, "z"}};
  report.records_md_cells_added = 10;
  EXPECT_EQ(report.to_json_line(),
            R"({"tessel_jsonl_files_read":1,"tessel_jsonl_rows_total":2,"tessel_jsonl_rows_inserted":3,)"
            R"("tessel_jsonl_rows_skipped":4,"tessel_jsonl_parse_failures":2,"tgb_csv_rows_total":6,)"
            R"("tgb_csv_rows_inserted":7,"tgb_csv_rows_skipped":8,"tgb_csv_parse_failures":1,"records_md_cells_added":10})");
}

}  // namespace
}  // namespace tessel::metrics
