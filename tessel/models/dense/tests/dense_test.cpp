/*
 * Checks the dense decoder from the model folder on disk through to its logits, running every
 * forward on the CPU. A test fills in a recipe, has a folder written from it under a temporary
 * directory and loads that folder with dense::load_from_path. The loader tests then inspect the
 * resulting layers, config or error text. The forward tests compare logits, either between two
 * ways of computing the same attention or against a separate reference decoder. Results are
 * asserted ok before they are dereferenced, so a failed load ends the test with its message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <variant>

#include "tessel/models/dense/model.h"
#include "tessel/models/test_support/decoder_reference.h"
#include "tessel/models/test_support/logit_checks.h"
#include "tessel/models/text_generation/generate.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

TEST(DenseLoader, OptionalAttentionBiases) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  // Establishes that the folder really holds a bias tensor; otherwise a missing bias in the model
  // would say nothing about the loader.
  ASSERT_NE(folder.find("model.layers.0.self_attn.q_proj.bias"), nullptr);
  auto model = dense::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const auto& attn = model->layers[0].self_attn;
  EXPECT_TRUE(attn.q_bias && attn.k_bias && attn.v_bias);
}

TEST(DenseLoader, MissingHeadAndConfigRefusals) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  recipe.extra_config["tie_word_embeddings"] = false;  // the folder has no lm_head tensor
  auto folder = testkit::write_model_folder(tmp.path() / "a", recipe);
  auto model = dense::load_from_path(folder.dir);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().display(), "loader: tensor 'model.lm_head.weight' not found in any shard");

  // Assigning the map replaces the boolean set above. The folder still has no head tensor, yet
  // this load succeeds, because a tied model takes its output head from the embedding table.
  recipe.extra_config = {{"tie_word_embeddings", "false"}, {"head_dim", 8}};  // a string counts as true
  folder = testkit::write_model_folder(tmp.path() / "c", recipe);
  model = dense::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_FALSE(model->lm_head.has_value());
  EXPECT_EQ(model->config.head_dim, 8u);  // the folder's own head size, not hidden_size / heads
}

// A folder's per-tensor settings are honoured: the table and one projection at 8 bits in a 4-bit
// model decode with their own widths, and the forward runs to finite logits.
TEST(DenseLoader, QuantizedWeightsTakeTheirOverrides) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  recipe.quant = testkit::AffineSettings{4, 64};
  // Overrides are keyed by the module's path without a ".weight" suffix. What they don't name
  // keeps the model-wide 4 bits and group size 64.
  recipe.quant_overrides["model.embed_tokens"] = testkit::AffineSettings{8, 64};
  recipe.quant_overrides["model.layers.1.mlp.down_proj"] = testkit::AffineSettings{8, 32};
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = dense::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  // std::get throws std::bad_variant_access when the layer holds another alternative, so reading
  // the width also proves that the layer was loaded quantized.
  const auto bits_of = [](const layers::Linear& l) { return std::get<layers::QuantizedMatrix>(l.kind).bits; };
  const auto group_of = [](const layers::Linear& l) { return std::get<layers::QuantizedMatrix>(l.kind).group_size; };
  EXPECT_EQ(std::get<layers::QuantizedMatrix>(model->embed_tokens.kind).bits, 8);
  EXPECT_EQ(bits_of(model->layers[0].mlp.down), 4);
  EXPECT_EQ(bits_of(model->layers[1].mlp.down), 8);
  EXPECT_EQ(group_of(model->layers[1].mlp.down), 32);
  // A neighbour of the overridden projection in the same layer stays at 4 bits, so the override
  // reaches one tensor and not the whole layer.
  EXPECT_EQ(bits_of(model->layers[1].mlp.up), 4);
  const std::vector<uint32_t> ids = {1, 2, 3};
  auto logits = model->forward_seq_with_cache(ids, nullptr, mlx::Device::Cpu);
  ASSERT_TRUE(logits.ok()) << logits.error().display();
  const std::vector<float> values = logit_checks::host_floats(*logits);
  // An empty vector would let the loop below pass without checking a single value.
  ASSERT_FALSE(values.empty());
  for (float v : values) ASSERT_TRUE(std::isfinite(v));
}

// q, k and v stacked into one product with one bias add give the bits of the three products
// and their own bias adds, for a decode step's single row and for a prompt's many rows.
TEST(DenseForward, StackedQkvHasTheBitsOfTheSeparateProjections) {
  struct Case {
    const char* name;
    std::optional<testkit::AffineSettings> quant;
  };
  const Case cases[] = {{"bf16", std::nullopt}, {"affine4 group 64", testkit::AffineSettings{4, 64}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    ModelFolderRecipe recipe;
    recipe.family = testkit::ModelFamily::Qwen2;
    recipe.shape.hidden_size = 128;
    recipe.shape.intermediate_size = 256;
    recipe.quant = c.quant;
    auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
    auto model = dense::load_from_path(folder.dir);
    ASSERT_TRUE(model.ok()) << model.error().display();
    // Without the stacked form present, both runs below would take the separate projections and
    // their equality would prove nothing.
    ASSERT_TRUE(model->layers[0].self_attn.qkv.has_value());
    ASSERT_TRUE(model->layers[0].self_attn.qkv_bias.has_value());  // random biases are not zero

    std::vector<uint32_t> prompt(40);
    // Spreads the ids over the vocabulary: before the modulo they run 5, 42, 79, 116 and so on up
    // to 1448 for i = 39. The modulo keeps them valid for the recipe's vocabulary size.
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = uint32_t((i * 37 + 5) % recipe.shape.vocab_size);
    // Captures the model by reference, so the second call sees the layers as changed in between.
    // The checks inside are EXPECT because a fatal ASSERT returns void, which doesn't compile in a
    // lambda returning a value.
    auto logits = [&]() {
      std::vector<std::vector<uint8_t>> out;
      auto ids = ids_array(prompt);
      EXPECT_TRUE(ids.ok());
      auto all = model->forward_seq_logits_all(*ids, mlx::Device::Cpu);
      EXPECT_TRUE(all.ok()) << all.error().display();
      // Raw bytes are kept instead of floats, so the final comparison is bit for bit, with no
      // tolerance.
      out.push_back(all->to_bytes().value());
      const uint32_t one[] = {prompt[3]};
      auto step = model->forward_seq_with_cache(one, nullptr, mlx::Device::Cpu);
      EXPECT_TRUE(step.ok()) << step.error().display();
      out.push_back(step->to_bytes().value());
      return out;
    };
    const auto stacked = logits();
    // Dropping the stacked weights and bias sends the same loaded model through q, k and v
    // separately. This has to come after the stacked run, since the reset discards them.
    for (auto& layer : model->layers) {
      layer.self_attn.qkv.reset();
      layer.self_attn.qkv_bias.reset();
    }
    const auto separate = logits();
    EXPECT_EQ(stacked, separate);
  }
}

namespace {

// A SmolLM3 folder: the dense layout without biases, its second layer attending without rotary
// positions.
testkit::ModelFolder smollm3_folder(const testkit::TempDir& tmp) {
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen2;
  recipe.dtype = testkit::WeightDtype::F32;
  // Leaves out the six q, k and v bias tensors of the two layers, which the Qwen2 layout would
  // otherwise write.
  for (const char* layer : {"0", "1"})
    for (const char* proj : {"q", "k", "v"})
      recipe.omit.insert(std::string("model.layers.") + layer + ".self_attn." + proj + "_proj.bias");
  // In no_rope_layers a 1 marks a layer that rotates and a 0 one that doesn't, so {1, 0} takes
  // rotary positions from the second layer only.
  recipe.extra_config = {{"architectures", {"SmolLM3ForCausalLM"}}, {"model_type", "smollm3"},
                         {"attention_bias", false}, {"mlp_bias", false}, {"hidden_act", "silu"},
                         {"rope_scaling", nullptr}, {"use_sliding_window", false}, {"sliding_window", nullptr},
                         {"layer_types", {"full_attention", "full_attention"}}, {"no_rope_layers", {1, 0}}};
  return testkit::write_model_folder(tmp.path() / "smollm3", recipe);
}

}  // namespace

// A layer the config names without rotary positions attends without them in the one-shot, the
// chunked (mask array) and the one-token forwards alike.
TEST(DenseForward, SmolLM3LayersWithoutRotaryPositionsMatchTheReference) {
  testkit::TempDir tmp;
  const auto folder = smollm3_folder(tmp);
  auto model = dense::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  ASSERT_EQ(model->layers.size(), 2u);
  EXPECT_TRUE(model->layers[0].self_attn.rope);
  EXPECT_FALSE(model->layers[1].self_attn.rope);

  const std::vector<uint32_t> prompt = {5, 77, 3, 141, 9, 260, 31};
  reference::Options opt;
  opt.qk_norm = false;
  opt.round_norms_bf16 = false;
  opt.rope_layers = {true, false};
  const auto want = reference::last_logits(folder, prompt, opt);
  // The fixture tells the two apart: rotating every layer gives other logits.
  opt.rope_layers = {};
  const auto every_layer_rotating = reference::last_logits(folder, prompt, opt);
  // apart becomes the largest absolute difference and scale the largest reference magnitude. With
  // a scale of 10, the two references must differ by more than 0.1 somewhere. The tiny starting
  // scale keeps the threshold above zero.
  float apart = 0.0f, scale = 1e-6f;
  for (size_t i = 0; i < want.size(); ++i) {
    apart = std::max(apart, std::fabs(want[i] - every_layer_rotating[i]));
    scale = std::max(scale, std::fabs(want[i]));
  }
  ASSERT_GT(apart, 0.01f * scale);  // fifty times the bound below

  auto one_shot = model->forward_seq_with_cache(prompt, nullptr, mlx::Device::Cpu);
  ASSERT_TRUE(one_shot.ok()) << one_shot.error().display();
  logit_checks::expect_close(logit_checks::host_floats(*one_shot), want, 2e-4f);

  auto caches = create_layer_caches(model->layers.size(), kv_quant::KvQuant::Kind::None, 64, 0);
  ASSERT_TRUE(caches.ok());
  std::span<const uint32_t> all(prompt);
  // Feeds the seven tokens as 3, 3 and 1 over the same caches. The calls must keep this order: the
  // last one passes only token 31 and relies on the cached keys and values of the six before it,
  // which makes its logits comparable with the whole-prompt reference.
  ASSERT_TRUE(model->forward_seq_with_cache(all.subspan(0, 3), &*caches, mlx::Device::Cpu).ok());
  ASSERT_TRUE(model->forward_seq_with_cache(all.subspan(3, 3), &*caches, mlx::Device::Cpu).ok());
  auto step = model->forward_seq_with_cache(all.subspan(6, 1), &*caches, mlx::Device::Cpu);
  ASSERT_TRUE(step.ok()) << step.error().display();
  logit_checks::expect_close(logit_checks::host_floats(*step), want, 1.5e-2f);  // bf16 cache rows
}
