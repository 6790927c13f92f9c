/*
 * Pins down how the text of a model's config.json becomes a ModelConfig: which keys are typed,
 * which go to the extras, what counts as absent and what is refused. Nearly all tests pass literal
 * JSON through parse_ok or parse_error, which hand it to parse_config with a fixed path that shows
 * up in the error text. The derived values, head size and end-of-sequence ids, are tested through
 * small tables of text and expected result. Only the last test goes through load_config and the
 * file system.
 */
#include "tessel/loader/config.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "testkit/temp_dir.h"

namespace {

using tessel::loader::ModelConfig;
using tessel::loader::parse_config;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller goes on with a default ModelConfig, so look at the first reported error.
ModelConfig parse_ok(std::string_view text) {
  auto r = parse_config(text, "/m/config.json");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : ModelConfig{};
}

// Returns the bare error text as a copy, since the result that owns it ends with this function. An
// unexpected success yields an empty string, which then fails the caller's checks as well.
std::string parse_error(std::string_view text) {
  auto r = parse_config(text, "/m/config.json");
  EXPECT_FALSE(r.ok()) << text;
  if (r.ok()) return {};
  EXPECT_EQ(r.error().kind(), tessel::Error::Kind::Loader);
  return std::string(r.error().text());
}

TEST(Config, TypedFieldsExtrasAndAbsentSections) {
  auto c = parse_ok(R"({"architectures": ["Qwen3ForCausalLM"], "hidden_size": 4096, "torch_dtype": "bfloat16",
    "text_config": null, "quantization": null, "dtype": "bfloat16", "b": 1, "a": 2, "b": 3})");
  EXPECT_EQ(c.architectures, std::vector<std::string>{"Qwen3ForCausalLM"});
  EXPECT_EQ(c.dtype, "bfloat16");
  EXPECT_FALSE(c.text_config);
  EXPECT_FALSE(c.quantization);
  // Unnamed keys keep their first position and their last value.
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.extras.items()) keys.push_back(k);
  // dtype is a typed field and so stays out of the extras, whereas torch_dtype is kept there as an
  // ordinary unnamed key.
  EXPECT_EQ(keys, (std::vector<std::string>{"hidden_size", "torch_dtype", "b", "a"}));
  EXPECT_EQ(c.extras["b"], 3);
  EXPECT_TRUE(c.extras["hidden_size"].is_number_unsigned());

  auto empty = parse_ok(" \r\n\t{}\n ");
  EXPECT_TRUE(empty.architectures.empty());
}

TEST(Config, SectionsParse) {
  auto c = parse_ok(R"({
    "text_config": {"hidden_size": 2560, "num_attention_heads": null, "layer_types": ["full", "sliding"],
                    "rope_theta": 1e6},
    "quantization": {"group_size": 64, "bits": 4, "mode": "affine", "extra": [1],
                     "tensor_overrides": {"lm_head": {"group_size": 32, "bits": 8, "mode": "mxfp8"}}},
    "quantization_config": {"quant_method": "paroquant", "bits": 4, "krot": 8, "desc_act": false}})");
  ASSERT_TRUE(c.text_config);
  EXPECT_EQ(c.text_config->hidden_size, 2560u);
  // An explicit null inside a section reads as absent, just as it does for whole sections.
  EXPECT_FALSE(c.text_config->num_attention_heads);
  EXPECT_EQ(c.text_config->layer_types->size(), 2u);
  EXPECT_NE(c.text_config->extra("rope_theta"), nullptr);
  ASSERT_TRUE(c.quantization);
  EXPECT_EQ(c.quantization->group_size, 64u);
  EXPECT_EQ(c.quantization->bits, 4);
  EXPECT_EQ(c.quantization->mode, "affine");
  const auto& o = c.quantization->tensor_overrides->at("lm_head");
  EXPECT_EQ(o.bits, 8);
  EXPECT_EQ(o.mode, "mxfp8");
  EXPECT_TRUE(c.is_paroquant());
  EXPECT_EQ(c.quantization_config->krot, 8u);
  // The two quantization sections are kept apart: the group size of 64 next door does not fill in
  // the one missing here.
  EXPECT_FALSE(c.quantization_config->group_size);
  EXPECT_NE(c.quantization_config->extras.find("desc_act"), c.quantization_config->extras.end());
  // The method name is compared with its case, so another spelling still parses but is not
  // recognized.
  EXPECT_FALSE(parse_ok(R"({"quantization_config": {"quant_method": "ParoQuant"}})").is_paroquant());
}

TEST(Config, MalformedInputsNameTheFaultAndPosition) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  // The numeric rows sit just past a limit: 256 is one above the u8 maximum and 4294967296 is
  // 2^32. A repeated typed field is an error, unlike a repeated unnamed key. The rows with an
  // empty fragment check only the prefix and the position, because an empty string is found in any
  // text.
  const Case cases[] = {
      {R"({"architectures": null})", "invalid type: null, expected a sequence"},
      {R"({"architectures": [1]})", "expected a string"},
      {R"({"text_config": 3})", "expected struct TextConfig"},
      {R"({"quantization_config": "x"})", "expected struct ParoQuantConfig"},
      {R"([1])", "expected struct ModelConfig"},
      {R"({"quantization": {"group_size": 64}})", "missing field `bits`"},
      {R"({"quantization": {}})", "missing field `group_size`"},
      {R"({"quantization": {"bits": 4}})", "missing field `group_size`"},
      {R"({"quantization": {"group_size": 64, "bits": 256}})", "invalid value: integer `256`, expected u8"},
      {R"({"quantization": {"group_size": 64, "bits": 4, "tensor_overrides": {"x": null}}})", "expected struct QuantConfig"},
      {R"({"quantization": {"group_size": 64, "bits": 4, "tensor_overrides": {"x": {"bits": 4}}}})", "missing field `group_size`"},
      {R"({"text_config": {"hidden_size": -1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"text_config": {"hidden_size": 4294967296}})", "expected u32"},
      {R"({"text_config": {"hidden_size": 1.5}})", "invalid type: floating point"},
      {R"({"architectures": [], "architectures": []})", "duplicate field `architectures`"},
      {R"({"text_config": {"sliding_window": 1, "sliding_window": 2}})", "duplicate field `sliding_window`"},
      {R"({"quantization": {"group_size": 64, "bits": 4, "bits": 4}})", "duplicate field `bits`"},
      {R"({} x)", ""},
      {"\xEF\xBB\xBF{}", ""},
      {R"({"a": tru})", ""},
  };
  for (const auto& c : cases) {
    std::string text = parse_error(c.text);
    EXPECT_EQ(text.rfind("malformed config.json at /m/config.json: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << c.text << " -> " << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  }
  // The position points at the offending line.
  EXPECT_NE(parse_error("{\n\"dtype\": 1\n}").find("line 2"), std::string::npos);
}

TEST(Config, DepthLimitCountsTheTopLevelObject) {
  auto nested = [](int levels) {
    std::string s = "{\"x\":";
    // Starts at 1 because the outer object already counts as a level: nested(127) is one object
    // around 126 arrays, the deepest text accepted.
    for (int i = 1; i < levels; ++i) s += "[";
    s += "0";
    for (int i = 1; i < levels; ++i) s += "]";
    return s + "}";
  };
  parse_ok(nested(127));
  EXPECT_NE(parse_error(nested(128)).find("recursion limit"), std::string::npos);
}

TEST(Config, OverrideBoundLogsAndFails) {
  auto config_with = [](size_t n) {
    std::string s = R"({"quantization": {"group_size": 64, "bits": 4, "tensor_overrides": {)";
    // The keys t0, t1 and so on are distinct, so n is exactly the number of entries. The comma
    // goes before every entry but the first.
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + ("\"t" + std::to_string(i) + "\": {\"group_size\": 32, \"bits\": 8}");
    return s + "}}}";
  };
  EXPECT_EQ(parse_ok(config_with(4096)).quantization->tensor_overrides->size(), 4096u);
  // The capture starts after the accepted config of 4096 entries, so the single event belongs to
  // the refused one.
  common::LogCapture capture;
  // This text carries neither the malformed prefix nor a line position: the JSON is well formed
  // and only its size is refused.
  EXPECT_EQ(parse_error(config_with(4097)), "config.json tensor_overrides has 4097 entries (max 4096)");
  auto events = capture.find("tensor_overrides exceeds MAX_OVERRIDES bound");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, common::LogLevel::Error);
  EXPECT_EQ(*events[0].field("got"), "4097");
  EXPECT_EQ(*events[0].field("file"), "config.json");
}

TEST(Config, ZeroDivisorsAreRefusedNamingTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"num_attention_heads": 0})", "num_attention_heads"},
      {R"({"text_config": {"num_key_value_heads": 0}})", "text_config.num_key_value_heads"},
      {R"({"quantization": {"group_size": 0, "bits": 4}})", "quantization.group_size"},
  };
  for (const auto& [text, key] : cases) {
    std::string error = parse_error(text);
    // The key is given with its section, so a zero in text_config can be told from one at the top
    // level.
    EXPECT_EQ(error.rfind(std::string("config.json ") + key + " is 0", 0), 0u) << error;
  }
}

TEST(Config, HeadDimRules) {
  struct Case {
    const char* text;
    std::optional<size_t> expected;
  };
  // The Gemma4 architecture takes global_head_dim, others head_dim. A zero is returned as it
  // stands, while -1 is ignored and 64 / 4 = 16 is derived. Derivation needs an exact division:
  // 100 / 3 in text_config is passed over for 96 / 3 = 32 at the top level, and with no other
  // source the result is empty.
  const Case cases[] = {
      {R"({"architectures": ["Gemma4ForConditionalGeneration"], "text_config": {"head_dim": 256, "global_head_dim": 512}})", 512},
      {R"({"architectures": ["Qwen3ForCausalLM"], "text_config": {"head_dim": 256, "global_head_dim": 512}})", 256},
      {R"({"head_dim": 0})", 0},
      {R"({"head_dim": 128.0, "hidden_size": 4096, "num_attention_heads": 32})", 128},
      {R"({"head_dim": -1, "hidden_size": 64, "num_attention_heads": 4})", 16},
      {R"({"text_config": {"hidden_size": 4096, "num_attention_heads": 32}})", 128},
      {R"({"text_config": {"hidden_size": 100, "num_attention_heads": 3}, "hidden_size": 96, "num_attention_heads": 3})", 32},
      {R"({"hidden_size": 100, "num_attention_heads": 3})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text).head_dim(), c.expected) << c.text;
}

TEST(Config, EosTokenIds) {
  struct Case {
    const char* text;
    std::vector<uint32_t> expected;
  };
  // A top-level value that is not null decides the matter even if it yields no ids: 1.0 gives an
  // empty list and the 2 in text_config is not consulted. Null falls through to text_config. In a
  // list, entries that do not fit a u32 are dropped one by one and the rest are kept.
  const Case cases[] = {
      {R"({"eos_token_id": [1, 106, -1, "x", 4294967296]})", {1, 106}},
      {R"({"eos_token_id": 1.0, "text_config": {"eos_token_id": 2}})", {}},
      {R"({"eos_token_id": null, "text_config": {"eos_token_id": 2}})", {2}},
      {R"({"text_config": {"eos_token_id": [3, 4]}})", {3, 4}},
      {R"({"eos_token_id": "2"})", {}},
      {R"({"eos_token_id": 151645})", {151645}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text).eos_token_ids(), c.expected) << c.text;
}

TEST(Config, LoadConfigReadsTheFolder) {
  testkit::TempDir dir;
  auto missing = tessel::loader::load_config(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "cannot read " + (dir / "config.json").string() + ": No such file or directory");

  // A directory with the file's name exists but cannot be read as a file, so this covers a failure
  // other than the missing one.
  std::filesystem::create_directory(dir / "config.json");
  auto folder = tessel::loader::load_config(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().text().find("Is a directory"), std::string::npos);
  // The directory has to go first, or the file written next could not take its name.
  std::filesystem::remove(dir / "config.json");

  dir.write("config.json", R"({"architectures": ["Qwen2ForCausalLM"]})");
  auto ok = tessel::loader::load_config(dir.path());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->architectures.front(), "Qwen2ForCausalLM");
}

}  // namespace
