// The configuration: where each key is read from, its defaults and derived values, the
// quantization overrides, and the refusals of missing keys and of sizes the model cannot run.

#include <gtest/gtest.h>

#include "tessel/models/qwen3_5_moe/config.h"

namespace {

using namespace tessel;
using namespace tessel::models::qwen3_5_moe;
using Json = nlohmann::ordered_json;

// Builds small JSON configurations, runs them through the same two steps in configure(), and
// checks either the refusal text or the resulting fields. text_config() returns a fresh set of
// valid sizes on each call, so a test edits its own copy, and with_text() nests that under
// text_config beside the architecture name. The tests cover refusals, then defaults and derived
// values, then quantization overrides.
Json text_config() {
  return {{"hidden_size", 64},     {"num_hidden_layers", 4},  {"num_attention_heads", 4},
          {"num_key_value_heads", 2}, {"vocab_size", 320},    {"linear_num_key_heads", 1},
          {"linear_num_value_heads", 2}, {"linear_key_head_dim", 32}, {"linear_value_head_dim", 16}};
}

// The raw text_config goes to the configuration as it is; the generic parse (which types some of
// its sizes strictly) sees the rest.
Result<Qwen3_5MoeConfig> configure(const Json& config) {
  // A copy, because the erase must not touch the caller's object: text below still points into it.
  Json generic = config;
  generic.erase("text_config");
  auto parsed = loader::parse_config(generic.dump(), "config.json");
  if (!parsed.ok()) return common::fail(std::move(parsed).error());
  // The pointers borrow from config, which outlives the call; an absent key gives null. The
  // contains() checks are required, since operator[] on a const Json must not be used with a key
  // that is not there.
  const loader::Json* quant = config.contains("quantization") ? &config["quantization"] : nullptr;
  const loader::Json* text = config.contains("text_config") ? &config["text_config"] : nullptr;
  return Qwen3_5MoeConfig::from_model_config(*parsed, quant, text);
}

Json with_text(Json text) { return {{"architectures", {"Qwen3_5MoeForConditionalGeneration"}}, {"text_config", text}}; }

TEST(Qwen3_5MoeConfig, RefusesMissingKeysAndUnrunnableSizes) {
  Json top_level = text_config();
  top_level["architectures"] = {"Qwen3_5MoeForConditionalGeneration"};
  Json no_vocab = with_text(text_config());
  no_vocab["text_config"].erase("vocab_size");
  // A top-level vocab_size does not stand in for the one erased from text_config.
  no_vocab["vocab_size"] = 320;
  // Changes one key of an otherwise valid configuration, so a refusal can only come from that key.
  auto set = [](const char* key, Json value) {
    Json t = text_config();
    t[key] = std::move(value);
    return with_text(t);
  };
  struct Case {
    Json config;
    const char* text;
  };
  const Case cases[] = {
      // The generic parse binds the top-level sizes, so without text_config they are missing.
      {top_level, "qwen3_5_moe: missing hidden_size"},
      {no_vocab, "qwen3_5_moe: missing vocab_size"},
      {set("hidden_size", 64.0), "qwen3_5_moe: missing hidden_size"},
      {set("num_key_value_heads", -2), "qwen3_5_moe: missing num_key_value_heads"},
      {set("num_hidden_layers", "4"), "qwen3_5_moe: missing num_hidden_layers"},
      {[&] {
         Json c = set("num_attention_heads", 0);
         // With head_dim given, nothing has to be divided by the head count to derive it, yet zero
         // heads are still refused.
         c["text_config"]["head_dim"] = 16;
         return c;
       }(),
       "qwen3_5_moe: num_attention_heads must be at least 1"},
      {set("full_attention_interval", 0), "qwen3_5_moe: full_attention_interval must be at least 1"},
      {set("linear_key_head_dim", 100), "qwen3_5_moe: linear_key_head_dim must be a multiple of 32, got 100"},
      {set("linear_num_key_heads", 0),
       "qwen3_5_moe: linear_num_value_heads (2) must be a multiple of linear_num_key_heads (0)"},
  };
  for (const Case& c : cases) {
    auto r = configure(c.config);
    // Ends the test before error() is read from a result that succeeded.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), Error::Kind::Config);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Value heads that key heads do not divide.
  Json three = set("linear_num_value_heads", 3);
  // The default single key head divides any count; with two, 3 leaves a remainder of 1.
  three["text_config"]["linear_num_key_heads"] = 2;
  EXPECT_EQ(configure(three).error().text(), "qwen3_5_moe: linear_num_value_heads (3) must be a multiple of linear_num_key_heads (2)");
  // Without any linear-attention layer the gated-delta sizes do not matter.
  Json all_full = set("full_attention_interval", 1);
  // The same 100 is refused above, where the interval keeps its default of 4 and some layers use
  // linear attention.
  all_full["text_config"]["linear_key_head_dim"] = 100;
  EXPECT_TRUE(configure(all_full).ok());
}

TEST(Qwen3_5MoeConfig, DefaultsAndDerivedValues) {
  Json base = with_text(text_config());
  base["tie_word_embeddings"] = true;  // only at the top level: not read
  base["rope_theta"] = 5.0;            // likewise
  auto c = configure(base);
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->head_dim, 16u);  // 64 / 4
  EXPECT_FALSE(c->tie_word_embeddings);
  EXPECT_EQ(c->rope_theta, 1e7f);
  EXPECT_EQ(c->rotary_dim, 4u);  // 0.25 * 16
  EXPECT_EQ(c->full_attention_interval, 4u);
  EXPECT_EQ(c->num_experts, 0u);
  EXPECT_EQ(c->num_experts_per_tok, 1u);
  EXPECT_TRUE(c->norm_topk_prob);
  EXPECT_EQ(c->rms_norm_eps, 1e-6f);
  EXPECT_EQ(c->linear_conv_kernel_dim, 4u);
  EXPECT_EQ(c->moe_intermediate_size, 0u);
  EXPECT_EQ(c->max_position_embeddings, 0u);
  // No quantization key was given, so configure() passed null and these are the fallback values.
  EXPECT_EQ(c->quant.mode, "affine");
  EXPECT_EQ(c->quant.group_size, 64);
  EXPECT_EQ(c->quant.bits, 8);
  EXPECT_TRUE(c->quant_overrides.empty());
  // Layer indexes start at 0, so with an interval of 4 the first full-attention layer is 3.
  EXPECT_FALSE(c->is_full_attention(0));
  EXPECT_TRUE(c->is_full_attention(3));

  // The products are 0.3 * 10 = 3, 0.25 * 10 = 2.5 which becomes 3, 0.25 * 128 = 32, and -0.5 * 10
  // = -5 which ends at 0.
  struct Case {
    double factor;
    uint64_t head_dim, rotary;
  };
  // Halves round away from zero.
  for (const Case& k : {Case{0.3, 10, 3}, Case{0.25, 10, 3}, Case{0.25, 128, 32}, Case{-0.5, 10, 0}}) {
    Json t = text_config();
    // An integer head_dim takes precedence over hidden_size / num_attention_heads, which would be
    // 16 here.
    t["head_dim"] = k.head_dim;
    t["rope_parameters"] = {{"rope_theta", 10000.0}, {"partial_rotary_factor", k.factor}};
    auto r = configure(with_text(t));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->rotary_dim, k.rotary) << k.factor << " x " << k.head_dim;
    EXPECT_EQ(r->rope_theta, 10000.0f);
  }

  Json t = text_config();
  t["hidden_size"] = 2048;
  t["num_attention_heads"] = 16;
  t["head_dim"] = 24.0;  // a float counts as missing
  // Neither expert size has a key of its own here, so both take this value.
  t["intermediate_size"] = 5120;
  t["tie_word_embeddings"] = true;
  t["norm_topk_prob"] = false;
  t["max_position_embeddings"] = 262144;
  t["full_attention_interval"] = 2;
  auto d = configure(with_text(t));
  ASSERT_TRUE(d.ok());
  // 2048 / 16; had the 24.0 been accepted, this would be 24 and rotary_dim 6.
  EXPECT_EQ(d->head_dim, 128u);
  EXPECT_EQ(d->rotary_dim, 32u);
  EXPECT_EQ(d->moe_intermediate_size, 5120u);
  EXPECT_EQ(d->shared_expert_intermediate_size, 5120u);
  EXPECT_TRUE(d->tie_word_embeddings);
  EXPECT_FALSE(d->norm_topk_prob);
  EXPECT_EQ(d->max_position_embeddings, 262144u);
  EXPECT_TRUE(d->is_full_attention(1));
}

TEST(Qwen3_5MoeConfig, QuantizationOverridesByExactPrefix) {
  Json c = with_text(text_config());
  // Bare keys set the model-wide scheme, while a key naming a module holds an object that
  // overrides it for that module.
  c["quantization"] = {{"group_size", 64},
                       {"bits", 4},
                       {"mode", "mxfp4"},
                       {"language_model.model.layers.0.mlp.gate", {{"bits", 8}}},
                       {"language_model.model.layers.1.mlp.gate", {{"group_size", 32}, {"bits", 8}, {"mode", "affine"}}},
                       {"tensor_overrides", {{"x", {{"group_size", 32}, {"bits", 2}}}}},
                       {"not_an_object", 3}};
  auto r = configure(c);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->quant.mode, "mxfp4");
  EXPECT_EQ(r->quant.bits, 4);
  // Only the two gate entries count: tensor_overrides is left out although it is an object, and so
  // is the plain number.
  ASSERT_EQ(r->quant_overrides.size(), 2u);
  const auto& first = r->quant_overrides.at("language_model.model.layers.0.mlp.gate");
  // This entry gives only bits, so its group size comes from elsewhere; the second entry's own 32
  // replaces the model-wide 64.
  EXPECT_EQ(first.group_size, 64);
  EXPECT_EQ(first.bits, 8);
  EXPECT_EQ(first.mode, "");
  const auto& second = r->quant_overrides.at("language_model.model.layers.1.mlp.gate");
  EXPECT_EQ(second.group_size, 32);
  EXPECT_EQ(second.mode, "affine");
}

}  // namespace
