// The Qwen3-VL-MoE configuration: value rules, the sparse-layer rule, the refusals of sizes that
// would be divided by, and the quantization inferred from tensor shapes.

#include <gtest/gtest.h>

#include "tessel/models/qwen3_vl_moe/config.h"

namespace {

using namespace tessel;
using namespace tessel::models::qwen3_vl_moe;
using Json = nlohmann::ordered_json;

// Tests configuration parsing by patching a small valid JSON document and comparing the parsed
// fields or the exact error text. This base leaves out optional keys such as the head size, rope
// settings and quantization, so an unpatched parse shows their defaults. Patches are merged over
// it, and cases that need a required key gone erase it from the finished document. The last test
// uses no JSON and passes tensor shapes straight to the quantization inference.
Json text_config() {
  return {{"hidden_size", 64},          {"num_attention_heads", 4}, {"num_hidden_layers", 6},
          {"intermediate_size", 128},   {"vocab_size", 320},        {"num_experts", 4},
          {"num_experts_per_tok", 2},   {"moe_intermediate_size", 32}};
}

// The first patch lands inside text_config, the second at the top level and last. merge_patch
// merges objects key by key but replaces arrays and scalars whole, and a null value would delete
// its key. The vision section is empty, so its values come from defaults.
Json root_with(const Json& text_patch, const Json& root_patch = Json::object()) {
  Json text = text_config();
  text.merge_patch(text_patch);
  Json root = {{"architectures", {"Qwen3VLMoeForConditionalGeneration"}}, {"text_config", text},
               {"vision_config", Json::object()}};
  root.merge_patch(root_patch);
  return root;
}

// A failed parse is recorded as a test failure and yields a default configuration, so the calling
// test runs on without reading a value that is not there.
Qwen3VlMoeConfig parse(const Json& root) {
  auto c = parse_config_qwen3_vl(root);
  EXPECT_TRUE(c.ok()) << c.error().display();
  return c.ok() ? std::move(c).value() : Qwen3VlMoeConfig{};
}

TEST(Qwen3VlMoeConfig, ValueRules) {
  const Qwen3VlMoeConfig d = parse(root_with(Json::object()));
  EXPECT_EQ(d.text.mrope_section, (std::vector<uint64_t>{24, 20, 20}));
  // Derived from the base: hidden size 64 over 4 attention heads gives 16. The key-value head
  // count likewise falls back to the 4 attention heads.
  EXPECT_EQ(d.text.head_dim, 16u);
  EXPECT_EQ(d.text.num_key_value_heads, 4u);
  EXPECT_FLOAT_EQ(d.text.rope_theta, 5000000.0f);
  EXPECT_FALSE(d.text.tie_word_embeddings);
  EXPECT_EQ(d.text.quant.mode, "affine");
  EXPECT_EQ(d.image_token_id, 151655);
  EXPECT_EQ(d.vision.depth, 27u);

  // An empty list is kept (the table builder refuses it); other elements than non-negative
  // integers are dropped.
  EXPECT_TRUE(parse(root_with({{"rope_scaling", {{"mrope_section", Json::array()}}}})).text.mrope_section.empty());
  EXPECT_EQ(parse(root_with({{"rope_scaling", {{"mrope_section", {24, "x", -3, 20, 2.5, 20}}}}})).text.mrope_section,
            (std::vector<uint64_t>{24, 20, 20}));
  // A rope_scaling that is not an object is ignored, and an mrope_section placed directly in
  // text_config does not stand in for it.
  EXPECT_EQ(parse(root_with({{"rope_scaling", "linear"}, {"mrope_section", {1, 2, 3}}})).text.mrope_section,
            (std::vector<uint64_t>{24, 20, 20}));
  // 4294967297 is 2^32 + 1, and keeping the low 32 bits leaves 1: the value wraps and is not
  // refused.
  EXPECT_EQ(parse(root_with({{"max_position_embeddings", 4294967297ull}})).text.max_position_embeddings, 1u);
  EXPECT_FLOAT_EQ(parse(root_with({{"rms_norm_eps", 1}})).text.rms_norm_eps, 1.0f);
  // A negative integer is kept as the id, whereas the fractional one in the next check falls back
  // to the default.
  EXPECT_EQ(parse(root_with(Json::object(), {{"image_token_id", -7}})).image_token_id, -7);
  EXPECT_EQ(parse(root_with(Json::object(), {{"image_token_id", 1.5}})).image_token_id, 151655);

  // Each key falls back by itself: the numeric mode is replaced by the default while the bits
  // beside it are still read.
  const auto quant = parse(root_with(Json::object(), {{"quantization", {{"mode", 5}, {"bits", 8}}}})).text.quant;
  EXPECT_EQ(quant.mode, "affine");
  EXPECT_EQ(quant.bits, 8);
  EXPECT_EQ(quant.group_size, 64);
  EXPECT_EQ(quant.configured_bits("any"), 8);
  EXPECT_EQ(parse(root_with(Json::object())).text.quant.configured_bits("any"), std::nullopt);
}

TEST(Qwen3VlMoeConfig, SparseLayerRule) {
  struct Case {
    Json patch;
    std::vector<bool> moe;  // per layer of six
  };
  // A step of 2 picks the layers where (i + 1) is divisible by 2, which are 1, 3 and 5. Layers in
  // mlp_only_layers are taken out even when the step picks them, and zero experts turns every
  // layer dense.
  const Case cases[] = {
      {Json::object(), {true, true, true, true, true, true}},
      {{{"decoder_sparse_step", 2}}, {false, true, false, true, false, true}},
      {{{"mlp_only_layers", {0, 4}}}, {false, true, true, true, false, true}},
      {{{"num_experts", 0}, {"decoder_sparse_step", 1}}, {false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    const Qwen3VlMoeConfig config = parse(root_with(c.patch));
    for (uint64_t i = 0; i < 6; ++i) EXPECT_EQ(config.text.is_moe_layer(i), c.moe[i]) << c.patch.dump() << " " << i;
  }
}

TEST(Qwen3VlMoeConfig, Refusals) {
  struct Case {
    Json root;
    const char* text;
  };
  Json no_text = root_with(Json::object());
  no_text.erase("text_config");
  Json no_vision = root_with(Json::object());
  // A section of the wrong type is reported as missing, just like an absent one.
  no_vision["vision_config"] = 3;
  Json no_vocab = root_with(Json::object());
  no_vocab["text_config"].erase("vocab_size");
  // Values that are not non-negative integers, such as -1 or 2.5, are also reported as missing. A
  // zero head count or step is read as a number and gets its own message. The full text is
  // compared, so rewording a message means changing it here too.
  const Case cases[] = {
      {Json::array(), "config: qwen3_vl_moe: config.json is not an object"},
      {no_text, "config: qwen3_vl_moe: missing text_config"},
      {no_vision, "config: qwen3_vl_moe: missing vision_config"},
      {root_with({{"hidden_size", -1}}), "config: qwen3_vl_moe text: missing hidden_size"},
      {root_with({{"num_experts", 2.5}}), "config: qwen3_vl_moe text: missing num_experts"},
      {no_vocab, "config: qwen3_vl_moe text: missing vocab_size"},
      {root_with({{"num_attention_heads", 0}}), "config: qwen3_vl_moe text: num_attention_heads must be at least 1"},
      {root_with({{"decoder_sparse_step", 0}}),
       "config: qwen3_vl_moe text: decoder_sparse_step must be at least 1 when num_experts is above 0"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config_qwen3_vl(c.root);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().kind(), Error::Kind::Config);
    EXPECT_EQ(parsed.error().display(), c.text);
  }
  // Without experts a step of 0 selects nothing and needs no refusal.
  EXPECT_TRUE(parse_config_qwen3_vl(root_with({{"decoder_sparse_step", 0}, {"num_experts", 0}})).ok());

  // The default configuration passes first, so the refusal that follows can come only from the
  // merge size set to 0.
  Qwen3VlMoeVisionConfig vision;
  EXPECT_TRUE(vision.check_buildable().ok());
  vision.spatial_merge_size = 0;
  auto refused = vision.check_buildable();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "config: qwen3_vl_moe vision: spatial_merge_size must be at least 1");
}

TEST(Qwen3VlMoeInferQuant, ShapesAndConfiguredBits) {
  struct Case {
    std::vector<int32_t> weight, scales;
    std::optional<int32_t> configured;
    int32_t group, bits;
  };
  // Group size times bits equals 32 * weight columns / scales columns. For 512 and 64 that is 256,
  // which fits both 64 at 4 bits and 32 at 8 bits; without a configured width the 4-bit reading
  // wins. In the last row the product is 2048: 4 bits would need a group of 512, so the configured
  // 4 gives way to 256 at 8 bits.
  const Case cases[] = {
      {{64, 512}, {64, 32}, std::nullopt, 128, 4},
      {{64, 512}, {64, 16}, std::nullopt, 256, 4},
      {{64, 512}, {64, 64}, std::nullopt, 64, 4},
      {{64, 512}, {64, 64}, 4, 64, 4},
      {{64, 512}, {64, 64}, 8, 32, 8},  // the configuration tells an 8-bit g32 tensor from a 4-bit g64 one
      {{4, 64, 1024}, {4, 64, 32}, 8, 128, 8},
      {{64, 128}, {64, 8}, std::nullopt, 128, 4},
      {{64, 128}, {64, 2}, 4, 256, 8},  // only 8 bits fit
  };
  for (const auto& c : cases) {
    auto q = infer_quant(c.weight, c.scales, c.configured);
    ASSERT_TRUE(q.ok()) << q.error().display();
    EXPECT_EQ(q->group_size, c.group);
    EXPECT_EQ(q->bits, c.bits);
  }
  // 32 * 512 / 3 is not a whole number, so no pair fits and the error is of the Loader kind.
  auto none = infer_quant({64, 512}, {64, 3});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), Error::Kind::Loader);
  EXPECT_EQ(none.error().display(), "loader: qwen3_vl_moe: cannot infer (group_size, bits) from weight [64, 512] scales [64, 3]");
  // Shapes that cannot be compared at all, through differing rank, a zero scales column or no
  // dimensions, give a Config error instead.
  for (const auto& [w, s] : std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>>{
           {{64, 512}, {4, 64, 32}}, {{64, 512}, {64, 0}}, {{}, {}}}) {
    auto refused = infer_quant(w, s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), Error::Kind::Config);
  }
}

}  // namespace
