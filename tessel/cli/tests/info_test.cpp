/*
 * Checks the info command at three depths: text helpers called directly, probe functions run on
 * small hand-written model folders, and the whole command run through ToolHome. Folder tests write
 * config, tokenizer or safetensors files into a temporary directory, then compare what comes back
 * with text built from the same data. Command tests look at exit status, stdout and stderr, and
 * several also read the stored events. Those events come back as strings joined with '|', with a
 * shard or tensor name in the fourth field and the quant label last.
 */
#include "tessel/cli/commands/info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "common/log.h"
#include "tessel/cli/commands/info_probes.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/loader/shards.h"
#include "testkit/model_folder.h"
#include "testkit/safetensors_writer.h"
#include "tool_cli.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;
using tool_cli_testing::ToolHome;

// The UTF-8 bytes of an em dash, which the report prints in place of a value that is absent.
constexpr const char* kDash = "\xE2\x80\x94";

// The report prints the canonical path, so a temporary directory reached through a symlink still
// compares equal. This overload of canonical throws when the path does not exist, so the folder
// must be written first.
std::string canonical_text(const fs::path& p) { return fs::canonical(p).string(); }

// The quant line and the quant label come from the same config but can disagree: the line
// describes a paroquant quantization_config, while the label follows the "quantization" block
// alone.
TEST(InfoReport, QuantLineAndLabel) {
  struct Case {
    const char* config;
    const char* line;
    const char* label;
  };
  // A block without "mode" reads as "affine(default)" in the line but plain "affine" in the label.
  // Paroquant without numbers falls back to bits=4, group_size=128 and krot=0. When both blocks
  // are present the line takes the first and the label the second. An unhandled method such as awq
  // counts as no quantization.
  const Case cases[] = {
      {R"({})", kDash, "none"},
      {R"({"quantization": {"bits": 4, "group_size": 64}})", "affine(default) bits=4 group_size=64", "affine g64"},
      {R"({"quantization": {"mode": "mxfp8", "bits": 8, "group_size": 32}})", "mxfp8 bits=8 group_size=32",
       "mxfp8 g32"},
      {R"({"quantization_config": {"quant_method": "paroquant"}})", "paroquant int4 bits=4 group_size=128 krot=0",
       "none"},
      {R"({"quantization_config": {"quant_method": "paroquant", "bits": 4, "group_size": 64, "krot": 8},
           "quantization": {"mode": "affine", "bits": 4, "group_size": 64}})",
       "paroquant int4 bits=4 group_size=64 krot=8", "affine g64"},
      {R"({"quantization_config": {"quant_method": "awq", "bits": 4}})", kDash, "none"},
  };
  for (const Case& c : cases) {
    auto config = loader::parse_config(c.config, "config.json");
    // Stops the test before a failed parse is dereferenced below.
    ASSERT_TRUE(config.ok()) << c.config << ": " << config.error().display();
    EXPECT_EQ(quant_line(*config), c.line) << c.config;
    EXPECT_EQ(quant_label(*config), c.label) << c.config;
  }
}

// A trailing slash does not change the name, while ".", ".." and the root have no name of their
// own. The last case holds a 0xFF byte, which cannot occur in UTF-8, and also falls back to
// "(unknown)".
TEST(InfoReport, ModelNameOfTheFolder) {
  const std::pair<fs::path, std::string> cases[] = {
      {"models/Qwen3-0.6B", "Qwen3-0.6B"}, {"models/Qwen3-0.6B/", "Qwen3-0.6B"}, {"models/.", "(unknown)"},
      {"models/..", "(unknown)"},          {"/", "(unknown)"},                   {"bad\xFFname", "(unknown)"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(model_folder_name(path), name) << path;
  EXPECT_EQ(opt_u32(std::nullopt), kDash);
  // Zero is a value and prints as "0"; the dash is kept for an empty optional.
  EXPECT_EQ(opt_u32(0), "0");
}

TEST(InfoProbes, LoadPhasesLine) {
  // The five values differ from one another, so two swapped fields would change the JSON. The zero
  // shows that a phase that took no time is still written.
  models::arch::LoadPhases p{1, 22, 0, 333, 4444};
  EXPECT_EQ(load_phases_json(p),
            R"({"load":{"mmap_ms":1,"dequant_ms":22,"gpu_residency_ms":0,"first_kernel_ready_ms":333,"total_load_ms":4444}})");
}

TEST(InfoProbes, VerdictTableAndLoadFailureStatuses) {
  using Kind = models::SmokeVerdict::Kind;
  struct Case {
    Kind kind;
    const char* label;
    double value;
    int status;
  };
  // The event value numbers the verdicts 0 to 3, but the exit status is a separate column: both
  // broken verdicts give 1 and Inconclusive gives 4. One cannot be used in place of the other.
  const Case cases[] = {{Kind::Ok, "ok", 0, 0},
                        {Kind::BrokenPunctLoop, "broken_punct_loop", 1, 1},
                        {Kind::BrokenNan, "broken_nan", 2, 1},
                        {Kind::Inconclusive, "inconclusive", 3, 4}};
  for (const Case& c : cases) {
    const SmokeVerdictRow row = smoke_verdict_row(c.kind);
    EXPECT_EQ(row.label, c.label);
    EXPECT_EQ(row.event_value, c.value) << c.label;
    EXPECT_EQ(row.status, c.status) << c.label;
  }
  // A model the command does not support gives 5, and a supported one that fails to load gives 3.
  // Neither number appears in the verdict table, so a script can tell a failed load from a bad
  // verdict.
  EXPECT_EQ(smoke_load_failure_status(Error::arch_unsupported("X")), 5);
  EXPECT_EQ(smoke_load_failure_status(Error::model("embedding model")), 5);
  EXPECT_EQ(smoke_load_failure_status(Error::loader("missing tensor")), 3);
  EXPECT_EQ(smoke_load_failure_status(Error::io(std::make_error_code(std::errc::io_error))), 3);
}

TEST(InfoProbes, SmokeLinesAndLargestLogit) {
  std::vector<models::ProbeStep> steps(2);
  steps[0].token_id = 17;
  steps[0].piece = " Paris";
  // Four decimals are printed, so 12.34567 shows as 12.3457 in the report, while
  // smoke_max_abs_logit returns the value unrounded.
  steps[0].max_abs_logit = 12.34567f;
  steps[1].token_id = 13;
  steps[1].piece = ".";
  // The NaN step checks two things: it prints as "NaN" in the text, and it must not hide step 0's
  // value when the largest logit is taken.
  steps[1].max_abs_logit = std::nanf("");
  steps[1].nan_count = 4;
  models::SmokeVerdict verdict;
  verdict.kind = models::SmokeVerdict::Kind::BrokenNan;
  verdict.at_step = 1;
  // The piece is quoted as it stands, leading space included, so ' Paris' and 'Paris' stay
  // distinguishable. at_step counts from zero and points at the step listed as "step 1".
  EXPECT_EQ(smoke_report_text(verdict, 151643, 9, steps),
            "smoke_probe: broken_nan\n"
            "  prompt: bos=151643 seed=\"What is the capital of France?\" (9 tokens)\n"
            "  generated:\n"
            "    step 0: 17 ' Paris'  |max|=12.3457  nan=0\n"
            "    step 1: 13 '.'  |max|=NaN  nan=4\n"
            "  verdict: BrokenNan { at_step: 1 }\n");
  EXPECT_FLOAT_EQ(smoke_max_abs_logit(steps), 12.34567f) << "a NaN never wins";
  // With no steps there is nothing to compare, and the result is 0 rather than an error.
  EXPECT_EQ(smoke_max_abs_logit({}), 0.0f);
}

TEST(InfoProbes, LargestLogitByType) {
  // 3.5 is exact in both F32 and Bf16, which lets the comparisons below use plain equality.
  const float f = 3.5f;
  std::vector<uint8_t> f32(4);
  std::memcpy(f32.data(), &f, 4);
  EXPECT_EQ(max_logit_value(f32, mlx::Dtype::F32), 3.5f);
  // Bytes are little-endian, so 0x60, 0x40 is 0x4060: exponent bits 128 give 2^1, mantissa 96/128
  // gives 1.75, and 1.75 * 2 = 3.5.
  const std::vector<uint8_t> bf16 = {0x60, 0x40};  // 0x4060: 3.5
  EXPECT_EQ(max_logit_value(bf16, mlx::Dtype::Bf16), 3.5f);
  common::LogCapture logs;
  // The same two bytes under F16 are not decoded: an unexpected type yields 0 and a warning, so
  // the caller sees no failure. The capture is opened before the call to receive that warning.
  EXPECT_EQ(max_logit_value(bf16, mlx::Dtype::F16), 0.0f);
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "unexpected logits dtype F16"));
}

// A folder whose tokenizer knows <|endoftext|>, <|im_start|> and <|im_end|> (the last three ids
// below 300), with the given tokenizer_config.json.
fs::path bos_folder(const testkit::TempDir& tmp, const std::string& name, const std::string& tokenizer_config) {
  // Each caller passes a different name, since the folders of one test share a single temporary
  // directory and a repeated name would overwrite files.
  const fs::path dir = tmp / name;
  testkit::write_tokenizer_files(dir, 300);
  // Written after the tokenizer files, so the text given by the test is what the folder ends up
  // with.
  tmp.write(name + "/tokenizer_config.json", tokenizer_config);
  return dir;
}

// The order under test is configured bos, "<bos>", "<|im_start|>", configured eos,
// "<|endoftext|>"; the first one the vocabulary knows wins.
TEST(InfoProbes, BosCandidatesInOrder) {
  testkit::TempDir tmp;
  struct Case {
    const char* name;
    const char* config;
    uint32_t id;
  };
  // With 300 ids, "<|im_start|>" is 298 and "<|im_end|>" is 299. A bos given as text or as an
  // object with text content resolves to 299. When it is unknown, absent or has non-text content,
  // "<|im_start|>" is found before the configured eos, so the result is 298 and not 299.
  const Case cases[] = {
      {"text", R"({"bos_token": "<|im_end|>"})", 299},
      {"object", R"({"bos_token": {"content": "<|im_end|>"}})", 299},
      {"object without text content", R"({"bos_token": {"content": 5}, "eos_token": "<|im_end|>"})", 298},
      {"unknown bos, known eos", R"({"bos_token": "<s>", "eos_token": "<|im_end|>"})", 298},
      {"none given", R"({})", 298},
  };
  for (const Case& c : cases) {
    auto id = load_bos_id(bos_folder(tmp, c.name, c.config));
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().chain().front();
    EXPECT_EQ(*id, c.id) << c.name;
  }

  // Both configured tokens are unknown here, and the added tokens are emptied below, so none of
  // the five candidates can match.
  const fs::path bare = bos_folder(tmp, "bare", R"({"bos_token": "<s>", "eos_token": {"content": "</s>"}})");
  auto doc = nlohmann::ordered_json::parse(testkit::read_file(bare / "tokenizer.json"));
  doc["added_tokens"] = nlohmann::ordered_json::array();
  tmp.write("bare/tokenizer.json", doc.dump());
  auto none = load_bos_id(bare);
  ASSERT_FALSE(none.ok());
  // The error lists the candidates in the order tried, which also pins down where the configured
  // bos and eos are slotted in.
  EXPECT_EQ(none.error().chain().front(),
            "no BOS/EOS-like token found in tokenizer vocab; tried: [\"<s>\", \"<bos>\", \"<|im_start|>\", \"</s>\", "
            "\"<|endoftext|>\"]");

  // Only <|im_end|> and <|endoftext|> known: the configured eos comes before <|endoftext|>.
  const fs::path eos = bos_folder(tmp, "eos", R"({"bos_token": "<s>", "eos_token": "<|im_end|>"})");
  auto eos_doc = nlohmann::ordered_json::parse(testkit::read_file(eos / "tokenizer.json"));
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  // Removing "<|im_start|>" is what lets the search reach the configured eos at all. 299 is then
  // the eos; the next candidate would have given a lower id.
  for (const auto& t : eos_doc["added_tokens"])
    if (t["content"] != "<|im_start|>") kept.push_back(t);
  eos_doc["added_tokens"] = kept;
  tmp.write("eos/tokenizer.json", eos_doc.dump());
  auto eos_id = load_bos_id(eos);
  ASSERT_TRUE(eos_id.ok());
  EXPECT_EQ(*eos_id, 299u);

  // A lone brace is not valid JSON. The config must be reported as malformed, which is a different
  // message from the one for a file that cannot be read.
  auto malformed = load_bos_id(bos_folder(tmp, "malformed", "{"));
  ASSERT_FALSE(malformed.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // message is left open because it carries the underlying error's own wording.
  EXPECT_EQ(malformed.error().chain().front().rfind("malformed tokenizer_config.json: ", 0), 0u);
  auto unreadable = load_bos_id(tmp / "nothing");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().chain().front().rfind("cannot read tokenizer_config.json: ", 0), 0u);
}

// An mxfp8-named checkpoint of hand-made tensors: each base "{name}.weight" U8 [rows, cols]
// of E4M3 ones with "{name}.scales" U8 [scale_rows, scale_cols] of 2^0, the first scale byte
// replaced when given.
struct MxTensor {
  std::string name;
  std::vector<uint64_t> weight;
  std::vector<uint64_t> scales;
  // When set, it overwrites one scale byte, so only the block of values sharing that scale is
  // affected.
  std::optional<uint8_t> first_scale;
};

fs::path mxfp8_folder(const testkit::TempDir& tmp, const std::string& name, const std::vector<MxTensor>& tensors) {
  testkit::SafetensorsWriter writer;
  // Multiplies the dimensions. The tensors are U8, so the element count is also the byte length:
  // {2, 64} needs 128 bytes, and {0, 64} needs none.
  auto elements = [](const std::vector<uint64_t>& shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    return n;
  };
  for (const MxTensor& t : tensors) {
    // 0x38 in E4M3 has exponent bits 7, equal to the bias, and a zero mantissa, which makes 1.0.
    writer.add(t.name + ".weight", "U8", t.weight, std::string(elements(t.weight), '\x38'));
    // 0x7F is 127, which less the exponent bias of 127 gives 2^0, so the weights decode to plain
    // ones.
    std::string scales(elements(t.scales), '\x7F');
    // A tensor with zero rows has an empty scale string, and writing its first byte would be out
    // of bounds.
    if (t.first_scale && !scales.empty()) scales[0] = static_cast<char>(*t.first_scale);
    writer.add(t.name + ".scales", "U8", t.scales, scales);
  }
  // One unquantized tensor, four floats of four bytes, so each folder built here also has a plain
  // tensor to count.
  writer.add("model.norm.weight", "F32", {4}, std::string(16, '\0'));
  writer.write(tmp / name / "model.safetensors");
  tmp.write(name + "/config.json",
            R"({"architectures": ["Qwen3ForCausalLM"], "quantization": {"mode": "mxfp8", "bits": 8, "group_size": 32}})");
  return tmp / name;
}

// Runs the same steps the command goes through before its decode probe, but on a folder alone. An
// error is folded into the returned string, so callers compare one value for success and failure
// alike.
std::string decode_probe_of(const fs::path& dir, const std::string& quant = "mxfp8 g32") {
  auto index = loader::load_shard_index(dir);
  // ASSERT macros need a function returning void, so the checks here are EXPECT.
  EXPECT_TRUE(index.ok());
  auto resolved = resolve_tensor_kinds(*index);
  EXPECT_TRUE(resolved.ok());
  // Direct calls are checked by text and log only; the events of this probe are covered by the
  // command test on an mxfp8 folder.
  const InfoEventSource events{dir.string(), quant, nullptr};
  auto result = run_decode_probe(dir, *index, *resolved, events);
  return result.ok() ? *result : "error: " + result.error();
}

TEST(InfoProbes, DecodeProbeSkipsWhatItCannotReadSafely) {
  testkit::TempDir tmp;
  common::LogCapture logs;
  // The scales of the first tensor hold one byte where its first row needs two.
  EXPECT_EQ(decode_probe_of(mxfp8_folder(tmp, "short", {{"a", {2, 64}, {1, 1}, std::nullopt},
                                                         {"b", {2, 64}, {4}, std::nullopt},
                                                         {"c", {0, 64}, {0, 2}, std::nullopt}})),
            "ok (3 mxfp tensors, first row each)");
  // Tensor a has one scale byte for a row of 64 values, which needs 64 / 32 = 2, and tensor c has
  // no rows at all. Tensor b has scales of rank 1 and is reported under the rank message. All
  // three still count in the "3 mxfp tensors" of the result.
  EXPECT_EQ(logs.find("degenerate shape in decode probe -- skipping").size(), 2u);
  EXPECT_EQ(logs.find("unexpected tensor rank in decode probe -- skipping").size(), 1u);

  // One row of 32 values shares a single scale, and setting that scale to 0xFF is enough to turn
  // the whole verdict to nan_detected.
  EXPECT_EQ(decode_probe_of(mxfp8_folder(tmp, "nan", {{"a", {1, 32}, {1, 1}, 0xFF}})),
            "nan_detected (1 mxfp tensors, first row each)");

  // No config.json is written for this folder or the next one, since the helper reads only the
  // shard index.
  testkit::SafetensorsWriter plain;
  plain.add("w.weight", "F32", {2}, std::string(8, '\0'));
  plain.write(tmp / "plain" / "model.safetensors");
  EXPECT_EQ(decode_probe_of(tmp / "plain"), "skipped (no mxfp tensors found)");

  // A plain tensor with scales resolves as mxfp, but has no ".weight" to decode.
  testkit::SafetensorsWriter bare;
  bare.add("n", "U8", {1, 32}, std::string(32, '\x38'));
  bare.add("n.scales", "U8", {1, 1}, std::string(1, '\x7F'));
  bare.write(tmp / "bare" / "model.safetensors");
  // Here the probe returns an error instead of skipping, unlike the bad shapes above. The message
  // names the view it could not get.
  EXPECT_EQ(decode_probe_of(tmp / "bare").rfind("error: view n.weight: ", 0), 0u);
}

TEST(InfoReport, ParoQuantWithoutARotationCountGoesOnWithoutItsLines) {
  testkit::TempDir tmp;
  testkit::SafetensorsWriter writer;
  // An empty shape means a scalar, a single I16 of two bytes, so the pairs tensor has no dimension
  // to read a rotation count from.
  writer.add("l.pairs", "I16", {}, std::string(2, '\0'));
  for (const char* s : {".theta", ".channel_scales", ".qweight", ".qzeros", ".scales"})
    writer.add(std::string("l") + s, "F32", {1}, std::string(4, '\0'));
  // The six tensors together form one paroquant entry named "l", which is why the report counts 1
  // rather than 6.
  writer.write(tmp / "paro" / "model.safetensors");
  tmp.write("paro/config.json",
            R"({"architectures": ["Qwen3_5ForConditionalGeneration"], "quantization_config": {"quant_method": "paroquant"}})");
  // run_info takes a recorder by reference, so one is needed even here; metrics are off because
  // this test checks only the text and the log.
  auto recorder = metrics::EventRecorder::open_at("run", metrics::MetricsMode::Off, tmp / "unused.db");
  ASSERT_TRUE(recorder.ok());
  std::ostringstream out;
  common::LogCapture logs;
  InfoOptions options;
  options.model = tmp / "paro";
  // The first star unwraps the result and the second the pointer it holds, which is why the
  // recorder is asserted ok beforehand.
  auto status = run_info(options, **recorder, out);
  ASSERT_TRUE(status.ok()) << status.error().chain().front();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "run_info: resolve_paro failed"));
  // "text:" follows the quant line directly, which shows that the paroquant_ lines are left out. A
  // failed rotation lookup costs only those lines: the status stays 0 and the tensor is still
  // counted.
  EXPECT_NE(out.str().find("quant: paroquant int4 bits=4 group_size=128 krot=0\ntext:\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  paroquant: 1\n"), std::string::npos) << out.str();
}

// --- the command as a user runs it ------------------------------------------------------------

std::string report_head(const fs::path& dir, const std::string& arch, const std::string& dtype,
                        const std::string& quant) {
  // filename() is empty for a path ending in a slash, so the folder must be passed without one,
  // even when the command itself is given the slash.
  return "model: " + dir.filename().string() + "\npath:  " + canonical_text(dir) + "\narch:  " + arch +
         "\ndtype: " + dtype + "\nquant: " + quant + "\n";
}

TEST(InfoCommand, Qwen3Bf16ReportAndEvents) {
  ToolHome h;
  testkit::ModelFolderRecipe recipe;
  // Two shards make the per-shard counts differ from the total, so a report that repeated the
  // total on each line would fail.
  recipe.shards = 2;
  const auto folder = testkit::write_model_folder(h.tmp / "qwen3-bf16", recipe);
  const auto r = h.run({"info", "--model", folder.dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t n = folder.tensors.size();
  size_t first = 0;
  // Counts the first shard's tensors from the writer's own record, so the test does not depend on
  // how the recipe splits them. The second shard then holds n - first.
  for (const auto& t : folder.tensors) first += t.shard == folder.shard_files[0] ? 1 : 0;
  // The text section shows head_dim even though the config has no text_config. The nvfp4 and
  // paroquant lines are left out when nothing resolved to those kinds.
  EXPECT_EQ(r.out, report_head(folder.dir, "Qwen3ForCausalLM", kDash, kDash) +
                       "text:\n  (no text_config)\n  head_dim:      16\n"
                       "shards:\n  count: 2\n"
                       "  model-00001-of-00002.safetensors \xE2\x80\x94 " + std::to_string(first) + " tensors\n"
                       "  model-00002-of-00002.safetensors \xE2\x80\x94 " + std::to_string(n - first) + " tensors\n"
                       "resolved:\n  plain:     " + std::to_string(n) + "\n  affine:    0\n  mxfp:      0\n"
                       "total_tensors: " + std::to_string(n) + "\n");
  // The order is fixed: the total, then one row per shard, then one row per kind. Unlike the
  // printed report, the events include kinds with a count of zero.
  const std::vector<std::string> want = {
      "stage0|total_tensors|count||" + std::to_string(n) + "|none",
      "stage0|shard_tensors|count|model-00001-of-00002.safetensors|" + std::to_string(first) + "|none",
      "stage0|shard_tensors|count|model-00002-of-00002.safetensors|" + std::to_string(n - first) + "|none",
      "stage0|resolved_plain|count||" + std::to_string(n) + "|none",
      "stage0|resolved_affine|count||0|none",
      "stage0|resolved_mxfp|count||0|none",
      "stage0|resolved_nvfp4|count||0|none",
      "stage0|resolved_paroquant|count||0|none",
      "stage0|resolved_unknown|count||0|none",
  };
  EXPECT_EQ(h.events(), want);

  // Under --metrics off the same report, and nothing stored.
  fs::remove_all(h.home / "metrics");
  // The metrics folder was removed just above, so a database found afterwards could only come from
  // this run.
  const auto off = h.run({"--metrics", "off", "info", "--model", folder.dir.string()});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, r.out);
  EXPECT_FALSE(fs::exists(h.db()));
}

TEST(InfoCommand, AffineWithTextConfig) {
  ToolHome h;
  testkit::ModelFolderRecipe recipe;
  recipe.quant = testkit::AffineSettings{4, 32, "affine"};
  recipe.extra_config = {{"dtype", "bfloat16"},
                         {"text_config",
                          {{"num_hidden_layers", 2},
                           {"hidden_size", 64},
                           {"num_attention_heads", 4},
                           {"num_key_value_heads", 2},
                           {"max_position_embeddings", 4096}}}};
  const auto folder = testkit::write_model_folder(h.tmp / "qwen3-4bit", recipe);
  size_t affine = 0;
  // Each affine entry is stored as weight, scales and biases, so counting the ".biases" names
  // counts the entries. Taking three tensors per entry from the total leaves the plain ones: 20
  // tensors with 5 entries would leave 5.
  for (const auto& t : folder.tensors) affine += t.name.ends_with(".biases") ? 1 : 0;
  const size_t n = folder.tensors.size();
  const size_t plain = n - 3 * affine;
  // The added slash checks that the header still shows the folder name and not an empty one.
  const auto r = h.run({"info", "--model", folder.dir.string() + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  // gqa_ratio is query heads to key-value heads, 4 to 2, printed as 2:1. sliding_window is not in
  // the config and shows the dash.
  EXPECT_EQ(r.out, report_head(folder.dir, "Qwen3ForCausalLM", "bfloat16", "affine bits=4 group_size=32") +
                       "text:\n  layers:        2\n  hidden_size:   64\n  q_heads:       4\n  kv_heads:      2\n"
                       "  gqa_ratio:     2:1\n  head_dim:      16\n  sliding_window:" + kDash + "\n"
                       "  max_seq_len:   4096\n"
                       "shards:\n  count: 1\n  model.safetensors \xE2\x80\x94 " + std::to_string(n) + " tensors\n"
                       "resolved:\n  plain:     " + std::to_string(plain) + "\n  affine:    " +
                       std::to_string(affine) + "\n  mxfp:      0\ntotal_tensors: " + std::to_string(n) + "\n");
  const auto events = h.events();
  ASSERT_FALSE(events.empty());
  // The label in the event keeps the mode and group size but drops the bits, so it is shorter than
  // the report's quant line.
  EXPECT_EQ(events.front(), "stage0|total_tensors|count||" + std::to_string(n) + "|affine g32");
}

TEST(InfoCommand, Mxfp8DecodeProbeRunsWithoutAProbeFlag) {
  ToolHome h;
  // The probe decodes only the first three entries, a to c. Tensor b has 48 columns, which is not
  // a whole number of 32-value blocks; tensors d and e are there to show that the probe stops at
  // three.
  const fs::path dir = mxfp8_folder(h.tmp, "mx", {{"a", {2, 64}, {2, 2}, 0xFF},
                                                  {"b", {2, 48}, {2, 2}, std::nullopt},
                                                  {"c", {2, 64}, {2, 2}, std::nullopt},
                                                  {"d", {2, 64}, {2, 2}, std::nullopt},
                                                  {"e", {2, 64}, {2, 2}, std::nullopt}});
  const auto r = h.run({"info", "--model", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Five entries of two tensors each plus the plain norm make 11. Tensor b stays in the "3 mxfp
  // tensors" although it adds no event.
  EXPECT_NE(r.out.find("resolved:\n  plain:     1\n  affine:    0\n  mxfp:      5\ntotal_tensors: 11\n"
                       "decode_probe: nan_detected (3 mxfp tensors, first row each)\n"),
            std::string::npos)
      << r.out;
  const auto events = h.events();
  ASSERT_GE(events.size(), 2u);
  // These must be the last two rows. Tensor a has one bad scale covering 32 of the 64 values in
  // its row, so its count is 32; c is clean and still gets a row with 0.
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"stage1|probe_decode_nan|count|a|32|mxfp8 g32",
                                      "stage1|probe_decode_nan|count|c|0|mxfp8 g32"}));
}

TEST(InfoCommand, Nvfp4ModeCountsMicroscaledTensorsAsNvfp4) {
  ToolHome h;
  testkit::ModelFolderRecipe recipe;
  recipe.quant = testkit::AffineSettings{4, 32, "mxfp4"};
  // The tensors are written in the mxfp4 layout while the config names nvfp4, so only the config's
  // mode can tell the two kinds apart.
  recipe.extra_config = {{"quantization", {{"mode", "nvfp4"}, {"bits", 4}, {"group_size", 16}}}};
  const auto folder = testkit::write_model_folder(h.tmp / "nv", recipe);
  size_t scaled = 0;
  // Each microscaled tensor has one ".scales" companion, which makes this the expected nvfp4
  // count.
  for (const auto& t : folder.tensors) scaled += t.name.ends_with(".scales") ? 1 : 0;
  const auto r = h.run({"info", "--model", folder.dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("quant: nvfp4 bits=4 group_size=16\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  mxfp:      0\n  nvfp4:     " + std::to_string(scaled) + "\n"), std::string::npos) << r.out;
  // The decode probe prints nothing at all for nvfp4, not even a "skipped" line.
  EXPECT_EQ(r.out.find("decode_probe"), std::string::npos);
}

TEST(InfoCommand, ParoQuantStateLines) {
  ToolHome h;
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen3_5Moe;
  recipe.paro = testkit::ParoSettings{};
  recipe.paro->krot = 3;
  const auto folder = testkit::write_model_folder(h.tmp / "paro", recipe);
  const size_t rotated = folder.paro.size();
  // With no rotated tensors the expected lines would hold only zeros and prove little, so the
  // recipe must have produced some.
  ASSERT_GT(rotated, 0u);
  const auto r = h.run({"info", "--model", folder.dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The paroquant_ lines sit between the quant line and "text:", and krot_max matches the 3 set in
  // the recipe.
  EXPECT_NE(r.out.find("quant: paroquant int4 bits=4 group_size=32 krot=3\n"
                       "paroquant_layers: " + std::to_string(rotated) + "\n"
                       "paroquant_krot_max: 3\n"
                       "paroquant_rotation_tensor_slots: " + std::to_string(3 * rotated) + "\n"
                       "text:\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  paroquant: " + std::to_string(rotated) + "\n"), std::string::npos) << r.out;
}

TEST(InfoCommand, FailuresBeforeTheReport) {
  ToolHome h;
  h.tmp.write("empty/config.json", R"({"architectures": ["Qwen3ForCausalLM"]})");
  h.tmp.write("orphan/config.json", R"({"architectures": ["Qwen3ForCausalLM"]})");
  testkit::SafetensorsWriter orphan;
  orphan.add("w.weight", "F32", {1}, std::string(4, '\0'));
  orphan.add("v.scales", "F32", {1}, std::string(4, '\0'));
  orphan.write(h.tmp / "orphan" / "model.safetensors");
  struct Case {
    fs::path dir;
    std::string error_start;
  };
  // Each folder gets one step further than the one before: no config, then a config without
  // shards, then shards whose "v.scales" has neither "v.weight" nor "v". The prefix in the error
  // names the step that failed.
  const Case cases[] = {
      {h.tmp / "none", "Error: load_config: "},
      {h.tmp / "empty", "Error: load_shard_index: "},
      {h.tmp / "orphan",
       "Error: resolve: loader: orphaned .scales entry 'v.scales' has no corresponding .weight or plain tensor"},
  };
  for (const Case& c : cases) {
    const auto r = h.run({"info", "--model", c.dir.string()});
    EXPECT_EQ(r.status, 1) << c.dir;
    // Nothing is printed to stdout until the config, the index and the tensor kinds have all been
    // read, so a failed run leaves no partial report.
    EXPECT_EQ(r.out, "") << c.dir;
    EXPECT_NE(r.err.find(c.error_start), std::string::npos) << r.err;
  }
}

TEST(InfoCommand, ProbesLoadTheModel) {
  ToolHome h;
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  const auto folder = testkit::write_model_folder(h.tmp / "tiny", recipe);
  const auto r = h.run({"info", "--model", folder.dir.string(), "--device", "cpu", "--probe-forward", "--probe-smoke"});
  const std::string& out = r.out;
  const size_t forward = out.find("forward_probe: ok  top_token=");
  const size_t smoke = out.find("smoke_probe: ");
  ASSERT_NE(forward, std::string::npos) << out << r.err;
  ASSERT_NE(smoke, std::string::npos) << out;
  // The forward probe reports before the smoke probe.
  EXPECT_LT(forward, smoke);
  // Each probe loads its own copy and prints that load's phases first.
  size_t phases = 0;
  // Restarting at at + 1 steps past the current match; searching from at again would find the same
  // line forever.
  for (size_t at = out.find("{\"load\":{\"mmap_ms\":"); at != std::string::npos; at = out.find("{\"load\":", at + 1))
    ++phases;
  EXPECT_EQ(phases, 2u) << out;
  EXPECT_NE(out.find("  prompt: bos="), std::string::npos);
  EXPECT_NE(out.find("    step 0: "), std::string::npos);

  // The status is the verdict's, as the table says.
  const std::string label = out.substr(smoke + 13, out.find('\n', smoke) - smoke - 13);
  bool known = false;
  // The verdict of such a tiny model is not fixed in advance. Any of the four is accepted, but the
  // exit status must be the one the table gives for it.
  for (auto kind : {models::SmokeVerdict::Kind::Ok, models::SmokeVerdict::Kind::BrokenPunctLoop,
                    models::SmokeVerdict::Kind::BrokenNan, models::SmokeVerdict::Kind::Inconclusive}) {
    if (smoke_verdict_row(kind).label != label) continue;
    known = true;
    EXPECT_EQ(r.status, smoke_verdict_row(kind).status) << label;
  }
  EXPECT_TRUE(known) << label;

  const auto events = h.events();
  ASSERT_GE(events.size(), 4u);
  // The last four rows are one from the forward probe, then three from the smoke probe. Only the
  // step count is compared in full, since the other values depend on the model's output.
  EXPECT_EQ(events[events.size() - 4].rfind("stage1|forward_probe_top_token|token_id||", 0), 0u);
  EXPECT_EQ(events[events.size() - 3], "stage1|smoke_steps|count||8|none");
  EXPECT_EQ(events[events.size() - 2].rfind("stage1|smoke_verdict|enum|" + label + "|", 0), 0u);
  EXPECT_EQ(events.back().rfind("stage1|smoke_max_abs_logit|abs||", 0), 0u);
}

TEST(InfoCommand, SmokeProbeStatusesOfFoldersThatDoNotLoad) {
  ToolHome h;
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  recipe.extra_config = {{"architectures", {"MysteryForCausalLM"}}};
  const auto unknown = testkit::write_model_folder(h.tmp / "unknown", recipe);
  // Clearing the override brings back the recipe's own architecture, so this folder fails for its
  // missing norm tensor and not for its name.
  recipe.extra_config = nlohmann::ordered_json::object();
  recipe.omit = {"model.norm.weight"};
  const auto broken = testkit::write_model_folder(h.tmp / "broken", recipe);

  const auto refused = h.run({"info", "--model", unknown.dir.string(), "--device", "cpu", "--probe-forward",
                              "--probe-smoke"});
  // The forward probe only prints that it was skipped; the 5 comes from the smoke probe, which
  // treats an unsupported architecture apart from a load error.
  EXPECT_EQ(refused.status, 5) << refused.err;
  const std::string why = "model: architecture 'MysteryForCausalLM' not yet supported";
  EXPECT_NE(refused.out.find("forward_probe: skipped (" + why), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("smoke_probe: skipped (unsupported arch: " + why), std::string::npos) << refused.out;

  // The forward probe alone never decides the status.
  const auto forward_only = h.run({"info", "--model", unknown.dir.string(), "--device", "cpu", "--probe-forward"});
  EXPECT_EQ(forward_only.status, 0) << forward_only.err;
  EXPECT_NE(forward_only.out.find("forward_probe: skipped (" + why), std::string::npos) << forward_only.out;

  const auto failed = h.run({"info", "--model", broken.dir.string(), "--device", "cpu", "--probe-smoke"});
  // The architecture is known but a tensor is missing, which is the load failure that maps to 3.
  EXPECT_EQ(failed.status, 3) << failed.err;
  EXPECT_NE(failed.out.find("smoke_probe: load-fail ("), std::string::npos) << failed.out;
}

// The switch table shows the values it is given (not the process's), one line per switch, and
// names under each switch exactly the cache types whose own path it gates.
TEST(InfoCommand, KernelSwitchTableListsEverySwitchWithItsValueAndTheTypesItGates) {
  kernel_switches::KernelSwitches values;
  // The opposite of the process's value, so a table that read the process record instead of its
  // argument would show the wrong word.
  values.fused_qk = !kernel_switches::current().fused_qk;
  values.turbo_flash_min = 123;
  values.int8_prefill = false;
  values.decode_mirror = kernel_switches::DecodeMirror::Never;
  const std::string table = kernel_switch_table(values);

  std::map<std::string, std::vector<std::string>> lines;  // by switch name: the line's columns
  std::istringstream in(table);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.rfind("switch ", 0), 0u) << line;
  // The second line of the table is read and dropped; rows start on the third.
  ASSERT_TRUE(std::getline(in, line));
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> columns;
    // Only the first four words are split off. The size is tested before the read, so the loop
    // ends without consuming the description that follows.
    for (std::string word; columns.size() < 4 && words >> word;) columns.push_back(word);
    ASSERT_EQ(columns.size(), 4u) << line;
    // The whole line is kept as a fifth element, because the gated types are at its end and
    // contain spaces.
    columns.push_back(line);
    // emplace refuses a key already present, which exposes a switch printed twice.
    EXPECT_TRUE(lines.emplace(columns[0], columns).second) << "listed twice: " << line;
  }
  ASSERT_EQ(lines.size(), kernel_switches::switch_rows().size()) << table;

  struct Case {
    const char* name;
    const char* value;
    const char* variable;
    const char* option;
    const char* gates;  // nullptr: no cache type
  };
  // Values not set above are the defaults of a fresh KernelSwitches, whatever the environment
  // says. The dash marks a switch that has no variable or no option.
  const Case cases[] = {
      {"turbo_flash", "off", "TESSEL_TURBO_FLASH", "--turbo-flash", "gates K8V4\n"},
      {"turbo_flash_min", "123", "TESSEL_TURBO_FLASH_MIN", kDash, nullptr},
      {"fused_qk", values.fused_qk ? "on" : "off", "TESSEL_FUSED_QK", "--fused-qk", nullptr},
      {"planar_fused_qk", "on", kDash, "--planar-fused-qk", "gates PlanarK\n"},
      {"rot_k_fused", "off", "TESSEL_ROT_K_FUSED", kDash, "gates RotK, RotKTq4V\n"},
      {"rotor_qjl", "off", "TESSEL_ROTOR_QJL", "--rotor-qjl",
       "gates Rotor3Sym, Rotor4Sym, RotorKOnly3, RotorKOnly4, RotorK3Asym, RotorK4Asym\n"},
      {"kv_decode_mirror", "never", "TESSEL_KV_DECODE_MIRROR", kDash, nullptr},
      {"paged_kv", "off", kDash, "--paged-kv", nullptr},
      {"int8_prefill", "off", "TESSEL_INT8_PREFILL", kDash, nullptr},
      {"bf16_prefill", "on", "TESSEL_BF16_PREFILL", kDash, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(lines.contains(c.name)) << table;
    const auto& columns = lines[c.name];
    EXPECT_EQ(columns[1], c.value);
    EXPECT_EQ(columns[2], c.variable);
    EXPECT_EQ(columns[3], c.option);
    // getline removed the newline, and putting it back lets the expected text mark the end of the
    // line. With "; " in front, the match covers the entire list, so a missing or additional cache
    // type fails.
    const std::string full = columns[4] + "\n";
    if (c.gates) {
      EXPECT_TRUE(full.ends_with(std::string("; ") + c.gates)) << full;
    } else {
      EXPECT_EQ(full.find("gates"), std::string::npos) << full;
    }
  }
}

}  // namespace
}  // namespace tessel::commands
