/*
 * Checks configuration parsing, loading, the forward pass and greedy generation on small model
 * folders written to a temporary directory. Numeric results are compared with a separate host
 * reference that reads the same folder, within tolerances that differ by test. Shared helpers
 * supply the recipe, the base configuration and a generation run; each test changes just the
 * settings it is about. Everything runs on the CPU device.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/log.h"
#include "tessel/loader/config.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/laguna/generate.h"
#include "tessel/models/test_support/laguna_reference.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;
// Longer than the window of 8, so the sliding layer drops keys.
const std::vector<uint32_t> kPrompt = {5, 17, 300, 42, 42, 9, 128, 77, 3, 250, 11, 64, 199};

using logit_checks::expect_close;
using logit_checks::host_floats;

// Layer 0: sliding window, dense MLP, four query heads; layer 1: full attention with half of
// each head rotated, experts, two query heads.
ModelFolderRecipe laguna_recipe() {
  ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Laguna;
  // The NaN test depends on this type: it copies the embedding table out as four-byte floats.
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.laguna.heads_per_layer = {4, 2};
  return recipe;
}

laguna::LagunaText load(const testkit::ModelFolder& folder) {
  auto model = laguna::load_from_path(folder.dir);
  // A non-fatal check, because the fatal ASSERT macros can't be used in a function that returns a
  // value.
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}

// Goes through JSON text so that the real parser sees the value, and passes the quantization
// member separately, as the loader does.
Result<laguna::LagunaConfig> config_of(const nlohmann::ordered_json& json) {
  auto parsed = loader::parse_config(json.dump(), "config.json");
  if (!parsed.ok()) return common::fail(std::move(parsed).error());
  const loader::Json quantization = json.contains("quantization") ? json["quantization"] : loader::Json();
  return laguna::LagunaConfig::from_model_config(*parsed, quantization);
}

// Optional keys are left out so that their defaults can be tested. The sizes matter to the
// expectations: 2048 / 32 gives a head size of 64, and head counts are checked against 8 key/value
// heads.
nlohmann::ordered_json base_config() {
  return {{"hidden_size", 2048},
          {"num_hidden_layers", 4},
          {"num_attention_heads", 32},
          {"num_key_value_heads", 8},
          {"intermediate_size", 4096},
          {"vocab_size", 1000},
          {"num_experts", 8},
          {"num_experts_per_tok", 2},
          {"moe_intermediate_size", 256},
          {"shared_expert_intermediate_size", 512}};
}

// With result given, the outcome goes to the caller, which may expect a failure; without it,
// success is checked here. The ids are returned either way, so tokens emitted before an error can
// still be examined.
std::vector<uint32_t> generate(const laguna::LagunaText& model, size_t n, StepCallback* on_step = nullptr,
                               Result<std::vector<ProbeStep>>* result = nullptr) {
  GenerateArgs args;
  args.prompt = kPrompt;
  args.max_tokens = n;
  args.device = kCpu;
  args.on_step = on_step;
  std::vector<uint32_t> out;
  args.out_ids = &out;
  auto steps = laguna::generate_greedy(model, args);
  if (result != nullptr) {
    *result = std::move(steps);
  } else {
    EXPECT_TRUE(steps.ok()) << (steps.ok() ? "" : steps.error().display());
  }
  return out;
}

}  // namespace

TEST(LagunaConfig, DefaultsAndPerLayerLists) {
  auto c = config_of(base_config());
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->head_dim, 64u);
  EXPECT_EQ(c->sliding_window, 512u);
  EXPECT_FALSE(c->tie_word_embeddings);
  EXPECT_EQ(c->moe_routed_scaling_factor, 1.0f);
  // With no mlp_layer_types, the first layer is dense and the later ones use experts.
  EXPECT_EQ(c->mlp_kinds, (std::vector<laguna::MlpKind>{laguna::MlpKind::Dense, laguna::MlpKind::Sparse,
                                                        laguna::MlpKind::Sparse, laguna::MlpKind::Sparse}));
  EXPECT_EQ(c->layer_types, std::vector<layers::LayerType>(4, layers::LayerType::FullAttention));
  EXPECT_EQ(c->heads_per_layer, std::vector<uint64_t>(4, 32));
  EXPECT_EQ(c->rope.full_theta, 500000.0f);
  EXPECT_EQ(c->rope.sliding_theta, 10000.0f);
  // The default rotates half of each head on full attention layers: 32 of 64 dimensions.
  EXPECT_EQ(c->rope.full_rotary_dims, 32u);
  EXPECT_EQ(c->quant.model_wide.mode, "affine");

  auto json = base_config();
  json["head_dim"] = 128;
  // The 7 is deliberately not a string; such an entry is expected to read as full attention.
  json["layer_types"] = {"sliding_attention", "full_attention", "sliding_attention", 7};
  // The null in the last place is expected to give the sparse kind, and the null head count on the
  // next line falls back to num_attention_heads, 32.
  json["mlp_layer_types"] = {"dense", "dense", "sparse", nullptr};
  json["num_attention_heads_per_layer"] = {16, nullptr, 8, 32};
  json["rope_parameters"] = {{"full_attention", {{"rope_theta", 1e6}, {"partial_rotary_factor", 0.25}}},
                             {"sliding_attention", {{"rope_theta", 5e4}}}};
  json["quantization"] = {
      {"group_size", 64},
      {"bits", 4},
      {"model.layers.0.mlp.gate.proj", {{"bits", 8}}},
      {"model.layers.1.self_attn.q_proj", {{"bits", 6}, {"group_size", 32}, {"mode", "affine"}}},
      {"ignored", 3}};
  c = config_of(json);
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->head_dim, 128u) << "the key wins over hidden_size / heads";
  using LT = layers::LayerType;
  EXPECT_EQ(c->layer_types, (std::vector<LT>{LT::SlidingAttention, LT::FullAttention, LT::SlidingAttention,
                                             LT::FullAttention}));
  EXPECT_EQ(c->mlp_kinds, (std::vector<laguna::MlpKind>{laguna::MlpKind::Dense, laguna::MlpKind::Dense,
                                                        laguna::MlpKind::Sparse, laguna::MlpKind::Sparse}));
  EXPECT_EQ(c->heads_per_layer, (std::vector<uint64_t>{16, 32, 8, 32}));
  EXPECT_EQ(c->rope.full_theta, 1e6f);
  EXPECT_EQ(c->rope.sliding_theta, 5e4f);
  // 128 dimensions times the factor 0.25. The result equals the default case although both inputs
  // differ.
  EXPECT_EQ(c->rope.full_rotary_dims, 32u);
  // Only members whose value is an object count as overrides, so group_size, bits and the number
  // under "ignored" are left out.
  ASSERT_EQ(c->quant.overrides.size(), 2u);
  const auto& router = c->quant.overrides.at("model.layers.0.mlp.gate.proj");
  EXPECT_EQ(router.bits, 8);
  // The router entry sets only bits, so its group size comes from the model-wide 64.
  EXPECT_EQ(router.group_size, 64);
  EXPECT_EQ(router.mode, "");
  EXPECT_EQ(c->quant.overrides.at("model.layers.1.self_attn.q_proj").group_size, 32);
}

// Each case spoils one key of a valid configuration and compares the whole error text, so
// rewording a message means updating it here too.
TEST(LagunaConfig, Refusals) {
  struct Case {
    const char* key;
    nlohmann::ordered_json value;
    const char* error;
  };
  // A floating-point 4096.0, an absent key and a negative size are all reported as missing. Twelve
  // heads fail because 12 is not a multiple of 8, and nine experts per token exceed the eight that
  // exist.
  const Case cases[] = {
      {"intermediate_size", 4096.0, "config: laguna: missing intermediate_size"},
      {"num_experts", nullptr, "config: laguna: missing num_experts"},
      {"shared_expert_intermediate_size", -1, "config: laguna: missing shared_expert_intermediate_size"},
      {"layer_types", {"full_attention"}, "config: laguna: layer_types has 1 entries for 4 layers"},
      {"num_attention_heads_per_layer",
       {32, 12, 32, 32},
       "config: laguna: num_attention_heads_per_layer[1]=12 is not a positive multiple of "
       "num_key_value_heads=8"},
      {"num_experts_per_tok", 9,
       "config: laguna: num_experts_per_tok=9 must lie between 1 and num_experts=8"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy each time, so an earlier case can't cause a later refusal.
    auto json = base_config();
    // A null value in the table means that the key is removed, not that it is set to JSON null.
    if (c.value.is_null()) {
      json.erase(c.key);
    } else {
      json[c.key] = c.value;
    }
    auto got = config_of(json);
    ASSERT_FALSE(got.ok()) << c.key;
    EXPECT_EQ(got.error().display(), c.error);
  }
}

// Partial rotation on the full layer, the window mask on the sliding layer, the softplus head
// gate, sigmoid routing with the correction bias and the shared expert, against the host
// reference: one-shot, chunked through caches, and one token at a time past the window.
TEST(LagunaForward, TwoLayerForwardMatchesReference) {
  testkit::TempDir tmp;
  auto folder = testkit::write_model_folder(tmp.path() / "m", laguna_recipe());
  const auto model = load(folder);
  // Fatal, because the lines below index both layers.
  ASSERT_EQ(model.layers.size(), 2u);
  EXPECT_TRUE(model.layers[0].self_attn.sliding);
  EXPECT_EQ(model.layers[1].self_attn.full_rotary_dims, 8);
  EXPECT_TRUE(std::holds_alternative<layers::Mlp>(model.layers[0].mlp));
  // The recipe ties the head to the embedding table, so no separate head may be loaded.
  EXPECT_FALSE(model.lm_head.has_value());

  // The reference covers the last position of the full prompt and serves both the one-shot and the
  // chunked run.
  const auto want = reference::laguna_last_logits(folder, kPrompt);
  auto one_shot = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(one_shot.ok()) << one_shot.error().display();
  expect_close(host_floats(*one_shot), want, 2e-4f);

  std::span<const uint32_t> all(kPrompt);
  // One cache per layer, with keys and values left unquantized.
  auto chunked = create_layer_caches(model.layers.size(), kv_quant::KvQuant::Kind::None, 64, 0);
  ASSERT_TRUE(chunked.ok());
  // The first six ids fill the caches and the other seven go on from position 6. Both calls must
  // share the caches, or the second would start again at position 0.
  ASSERT_TRUE(model.forward_seq_with_cache(all.subspan(0, 6), &*chunked, kCpu).ok());
  auto last = model.forward_seq_with_cache(all.subspan(6), &*chunked, kCpu);
  ASSERT_TRUE(last.ok()) << last.error().display();
  expect_close(host_floats(*last), want, 1.5e-2f);  // bf16 keys and values in the cache

  // Decoding one token at a time: the sliding layer's window closes over its cached keys.
  auto stepped = create_layer_caches(model.layers.size(), kv_quant::KvQuant::Kind::None, 64, 0);
  ASSERT_TRUE(stepped.ok());
  for (size_t t = 0; t < kPrompt.size(); ++t) {
    auto out = model.forward_seq_with_cache(all.subspan(t, 1), &*stepped, kCpu);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // Steps before this one only fill the caches. From t = 9, ten or more tokens have been read,
    // which exceeds the window of 8, and the last four steps are each compared with a reference
    // run over the first t + 1 ids.
    if (t >= 9) {
      SCOPED_TRACE(t);
      const std::vector<uint32_t> prefix(kPrompt.begin(),
                                         kPrompt.begin() + static_cast<std::ptrdiff_t>(t + 1));
      expect_close(host_floats(*out), reference::laguna_last_logits(folder, prefix), 1.5e-2f);
    }
  }
}

// Quantized projections, embedding and stacked experts (the router at its own width through a
// quantization member), an untied head and a layer without a score-correction bias.
TEST(LagunaForward, QuantizedExpertsAndMissingScoreBias) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = laguna_recipe();
  recipe.quant = testkit::AffineSettings{4, 32};
  // The first number is the bit width, so the router is stored at 8 bits while the model-wide
  // setting is 4. Loading it at the wrong width would show in the checks below.
  recipe.quant_overrides["model.layers.1.mlp.gate.proj"] = testkit::AffineSettings{8, 32};
  recipe.tie_word_embeddings = false;
  recipe.laguna.score_bias = false;
  auto folder = testkit::write_model_folder(tmp.path() / "q", recipe);
  // The capture must exist before loading, since the warning is logged while the layers are built.
  common::LogCapture logs;
  const auto model = load(folder);
  // Exactly one warning, because only layer 1 has experts.
  ASSERT_EQ(logs.find("laguna: missing e_score_correction_bias, using zeros").size(), 1u);
  const auto& block = *std::get<std::shared_ptr<const laguna::SparseMoeBlock>>(model.layers[1].mlp);
  ASSERT_TRUE(block.router.is_quantized());
  EXPECT_EQ(std::get<layers::QuantizedMatrix>(block.router.kind).bits, 8);
  EXPECT_EQ(std::get<layers::QuantizedMatrix>(block.experts.down.kind).bits, 4);
  // The loader made this array itself, one entry for each of the four experts.
  EXPECT_EQ(block.score_bias.shape(), (std::vector<int32_t>{4}));
  ASSERT_TRUE(model.lm_head.has_value());

  // Runs the zero-filled bias and the separate head through the whole model, so a wrong shape or
  // width would also surface as an error or as different logits.
  auto out = model.forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(out.ok()) << out.error().display();
  expect_close(host_floats(*out), reference::laguna_last_logits(folder, kPrompt), 2e-3f);
}

// Selection follows the biased scores, weights the plain ones: with one expert per token, a
// large bias on expert 3 picks it, and its output counts once (weight 1) times the scaling
// factor, beside the shared expert.
TEST(LagunaMoe, BiasPicksExpertWithoutChangingItsWeight) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = laguna_recipe();
  // With a single expert per token the normalised weight is its score divided by itself, which is
  // 1.
  recipe.laguna.num_experts_per_tok = 1;
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  const auto model = load(folder);
  const auto& loaded = *std::get<std::shared_ptr<const laguna::SparseMoeBlock>>(model.layers[1].mlp);
  // The loaded block is const behind its shared pointer, so a second block is put together from
  // clones and given a bias of its own.
  laguna::SparseMoeBlock block;
  block.router = *loaded.router.try_clone();
  block.experts = {*loaded.experts.gate.try_clone(), *loaded.experts.up.try_clone(),
                   *loaded.experts.down.try_clone(), loaded.experts.activation};
  block.shared_expert = {*loaded.shared_expert.gate.try_clone(), *loaded.shared_expert.up.try_clone(),
                         *loaded.shared_expert.down.try_clone(), loaded.shared_expert.activation};
  block.num_experts = loaded.num_experts;
  block.num_experts_per_tok = loaded.num_experts_per_tok;
  block.routed_scaling_factor = loaded.routed_scaling_factor;
  // Sigmoid scores lie between 0 and 1, so adding 100 puts expert 3 first for any input.
  const std::vector<float> bias = {0.0f, 0.0f, 0.0f, 100.0f};
  block.score_bias =
      *mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(bias.data()), 16}, {4}, mlx::Dtype::F32);

  std::vector<float> xs(2 * 64);
  // A sine gives varied inputs that are the same on each run.
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(0.37f * static_cast<float>(i));
  auto x = mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(xs.data()), xs.size() * 4}, {1, 2, 64},
                                  mlx::Dtype::F32);
  auto y = block.forward(*x, kCpu);
  ASSERT_TRUE(y.ok()) << y.error().display();
  const auto got = host_floats(*y);
  // The tokens are checked one by one against their own slice, which would reveal a mix-up when
  // the block flattens and restores the batch.
  for (size_t t = 0; t < 2; ++t) {
    const reference::Vec xt(xs.begin() + static_cast<std::ptrdiff_t>(t * 64),
                            xs.begin() + static_cast<std::ptrdiff_t>((t + 1) * 64));
    const auto routed = reference::laguna_expert(folder, "model.layers.1.mlp", 3, 4, xt);
    const auto shared = reference::swiglu(folder, "model.layers.1.mlp.shared_expert", xt);
    std::vector<float> want(64);
    // The 2.0 has to match the routed scaling factor of the recipe; the shared expert's output is
    // added unscaled.
    for (size_t i = 0; i < 64; ++i) want[i] = static_cast<float>(2.0 * routed[i] + shared[i]);
    expect_close(std::vector<float>(got.begin() + static_cast<std::ptrdiff_t>(t * 64),
                                    got.begin() + static_cast<std::ptrdiff_t>((t + 1) * 64)),
                 want, 1e-4f);
  }
}

// A token whose embedding is NaN poisons the logits of the step that reads it: the run records
// that step, with its NaN count, and ends with an error.
TEST(LagunaGenerate, NanLogitsAtADecodeStepEndTheRunWithAnError) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe = laguna_recipe();
  recipe.tie_word_embeddings = false;  // the poisoned row must not also be a head row
  auto model = load(testkit::write_model_folder(tmp.path() / "m", recipe));
  // This id does not occur in kPrompt, so the prompt itself is read without NaN.
  constexpr uint32_t kPoisoned = 33;
  {
    // Works only on an unquantized table, which this recipe produces; std::get throws for another
    // kind.
    const auto& table = std::get<layers::Embedding::Dense>(model.embed_tokens.kind).table;
    auto bytes = table.to_bytes();
    ASSERT_TRUE(bytes.ok());
    std::vector<float> values(bytes->size() / 4);
    std::memcpy(values.data(), bytes->data(), bytes->size());
    // The table is stored row by row with 64 floats per token, so row 33 covers elements 2112 to
    // 2175.
    for (size_t i = 0; i < 64; ++i) values[kPoisoned * 64 + i] = std::numeric_limits<float>::quiet_NaN();
    model.embed_tokens = layers::Embedding::dense(
        *mlx::Array::from_bytes({reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4},
                                table.shape(), mlx::Dtype::F32));
  }
  // The second emitted token forces the poisoned one as the next input.
  std::vector<uint32_t> nan_counts;
  // A returned id replaces the next token, and nullopt leaves the choice to the run. The second
  // call forces the third token; the third step still reads a normal token and has no NaN, and the
  // fourth reads the poisoned one.
  StepCallback force = [&](const ProbeStep& step) -> std::optional<uint32_t> {
    nan_counts.push_back(step.nan_count);
    return nan_counts.size() == 2 ? std::optional<uint32_t>(kPoisoned) : std::nullopt;
  };
  // Starts as a success, so the check below fails if the helper does not store the real outcome.
  Result<std::vector<ProbeStep>> result = std::vector<ProbeStep>();
  common::LogCapture logs;
  // Eight tokens are allowed, so stopping at four comes from the error and not from the limit.
  const auto ids = generate(model, 8, &force, &result);
  ASSERT_FALSE(result.ok());
  // The kind is checked as well as the text, so an unrelated failure can't pass for the NaN error.
  EXPECT_EQ(result.error().kind(), Error::Kind::Model);
  EXPECT_NE(result.error().display().find("NaN"), std::string::npos) << result.error().display();
  ASSERT_EQ(ids.size(), 4u) << "first, second, the forced token, and the one chosen from NaN logits";
  EXPECT_EQ(ids[2], kPoisoned);
  EXPECT_EQ(nan_counts, (std::vector<uint32_t>{0, 0, 0, 320}))
      << "every vocabulary entry of the last step is NaN";
  EXPECT_TRUE(logs.contains(common::LogLevel::Error, "NaN logits at decode step"));
}
