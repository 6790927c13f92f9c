#include <gtest/gtest.h>

#include <cstring>

#include "logit_checks.h"
#include "common/log.h"
#include "reference_forward.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/qwen3/generate.h"
#include "tessel/models/layers/fused.h"
#include "tessel/models/qwen3/kernels.h"
#include "tessel/models/qwen3/loader.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using testkit::ModelFolderRecipe;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;

using logit_checks::expect_close;
using logit_checks::host_logits;

std::vector<kv_quant::KvCache> fresh_caches(size_t n) {
  auto caches = create_layer_caches(n, kv_quant::KvQuant::Kind::None, 64, 0);
  EXPECT_TRUE(caches.ok());
  return std::move(caches).value();
}

std::vector<uint32_t> generate(const qwen3::Qwen3Text& model, const std::vector<uint32_t>& prompt, size_t n) {
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = n;
  args.device = kCpu;
  std::vector<uint32_t> out;
  args.out_ids = &out;
  auto steps = qwen3::generate_greedy(model, args);
  EXPECT_TRUE(steps.ok()) << (steps.ok() ? "" : steps.error().display());
  if (steps.ok()) {
    EXPECT_EQ(steps->size(), n);
  }
  return out;
}

const std::vector<uint32_t> kPrompt = {5, 17, 300, 42, 42, 9, 128};

}  // namespace

// One-shot, chunked-with-cache and token-by-token forwards all agree with the host reference.
TEST(Qwen3Forward, TwoLayerForwardMatchesReference) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.dtype = testkit::WeightDtype::F32;
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();

  const auto want = reference::last_logits(folder, kPrompt, {});
  auto one_shot = model->forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(one_shot.ok()) << one_shot.error().display();
  EXPECT_EQ(one_shot->shape(), (std::vector<int32_t>{1, 1, 320}));
  expect_close(host_logits(*one_shot), want, 2e-4f);

  auto caches = fresh_caches(model->layers.size());
  std::span<const uint32_t> all(kPrompt);
  ASSERT_TRUE(model->forward_seq_with_cache(all.subspan(0, 3), &caches, kCpu).ok());
  auto chunked = model->forward_seq_with_cache(all.subspan(3, 3), &caches, kCpu);  // offset > 0, L > 1: mask array
  ASSERT_TRUE(chunked.ok()) << chunked.error().display();
  auto step = model->forward_seq_with_cache(all.subspan(6, 1), &caches, kCpu);  // one token: no mask
  ASSERT_TRUE(step.ok()) << step.error().display();
  // The cache holds keys and values in bf16, hence the looser bound.
  expect_close(host_logits(*step), want, 1.5e-2f);
  EXPECT_EQ(caches[0].offset(), 7);
}

TEST(Qwen3Forward, YarnScalingMatchesReference) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.extra_config["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 1024}};
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const auto& attn = model->layers[0].self_attn;
  ASSERT_TRUE(attn.yarn_freqs && attn.yarn_mscale);
  EXPECT_EQ(attn.yarn_freqs.get(), model->layers[1].self_attn.yarn_freqs.get());

  rope::YarnConfig yarn;
  yarn.factor = 4.0f;
  yarn.original_max_position_embeddings = 1024.0f;
  const auto table = rope::compute_yarn_periods(16, yarn, 1000000.0f);
  reference::Options opt;
  opt.periods.assign(table.periods.begin(), table.periods.end());
  opt.mscale = reference::bf16_round(table.mscale);
  auto got = model->forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  expect_close(host_logits(*got), reference::last_logits(folder, kPrompt, opt), 2e-3f);

  // A caller's extension request is ignored when config.json describes YaRN, and a factor of
  // 1 leaves rotary scaling off.
  recipe.extra_config = nlohmann::ordered_json::object();
  auto plain = testkit::write_model_folder(tmp.path() / "p", recipe);
  auto off = qwen3::load_from_path(plain.dir, qwen3::YarnOverride{1.0f, 0.0f});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->layers[0].self_attn.yarn_freqs);
  auto on = qwen3::load_from_path(plain.dir, qwen3::YarnOverride{2.0f, 0.0f});
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->layers[0].self_attn.yarn_freqs);
}

struct VariantCase {
  const char* name;
  testkit::WeightDtype dtype;
  std::optional<testkit::AffineSettings> quant;
  bool tied;
};

class Qwen3Variants : public ::testing::TestWithParam<VariantCase> {};

// Every storage variant loads, greedy generation repeats itself, and chunked prefill gives the
// tokens one-shot prefill gives.
TEST_P(Qwen3Variants, LoadsAndGeneratesDeterministically) {
  const auto& c = GetParam();
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.dtype = c.dtype;
  recipe.quant = c.quant;
  recipe.tie_word_embeddings = c.tied;
  recipe.shards = 2;
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(model->lm_head.has_value(), !c.tied);
  EXPECT_EQ(model->embed_tokens.is_quantized(), c.quant.has_value());
  EXPECT_EQ(model->layers[0].self_attn.fused.has_value(), c.quant.has_value());

  std::vector<uint32_t> prompt;
  for (uint32_t i = 0; i < 11; ++i) prompt.push_back((i * 37 + 3) % 300);
  const auto first = generate(*model, prompt, 6);
  EXPECT_EQ(generate(*model, prompt, 6), first);
  prefill_chunk_override().store(4);
  const auto chunked = generate(*model, prompt, 6);
  prefill_chunk_override().store(0);
  EXPECT_EQ(chunked, first);
  EXPECT_GT(qwen3::last_kv_cache_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Storage, Qwen3Variants,
    ::testing::Values(VariantCase{"bf16_tied", testkit::WeightDtype::BF16, std::nullopt, true},
                      VariantCase{"f32_untied", testkit::WeightDtype::F32, std::nullopt, false},
                      VariantCase{"affine4", testkit::WeightDtype::BF16, testkit::AffineSettings{4, 32}, true},
                      VariantCase{"affine8_untied", testkit::WeightDtype::BF16, testkit::AffineSettings{8, 64}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen3Loader, OverridesAreHonouredAndBlockFusion) {
  testkit::TempDir tmp;
  ModelFolderRecipe recipe;
  recipe.quant = testkit::AffineSettings{4, 32};
  recipe.quant_overrides["model.layers.0.self_attn.v_proj"] = testkit::AffineSettings{8, 32};
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  const auto& v = std::get<layers::QuantizedMatrix>(model->layers[0].self_attn.v_proj.kind);
  EXPECT_EQ(v.bits, 8);
  EXPECT_FALSE(model->layers[0].self_attn.fused.has_value());
  EXPECT_TRUE(model->layers[1].self_attn.fused.has_value());
  EXPECT_TRUE(model->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
}

TEST(Qwen3Loader, ConfigurationRefusalsAndDefaults) {
  testkit::TempDir tmp;
  struct Case {
    const char* key;
    nlohmann::ordered_json value;
    const char* error;
  };
  const Case cases[] = {
      {"vocab_size", 320.0, "config: qwen3: missing vocab_size"},
      {"vocab_size", "320", "config: qwen3: missing vocab_size"},
      {"hidden_size", -64, "config: qwen3: missing hidden_size"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ModelFolderRecipe recipe;
    recipe.extra_config[c.key] = c.value;
    auto folder = testkit::write_model_folder(tmp.path() / std::to_string(n++), recipe);
    auto model = qwen3::load_from_path(folder.dir);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().display(), c.error);
  }
  ModelFolderRecipe recipe;
  recipe.minimal_config = true;
  auto folder = testkit::write_model_folder(tmp.path() / "min", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(model->config.rms_norm_eps, 1e-6f);
  EXPECT_EQ(model->config.rope_theta, 1000000.0f);
  EXPECT_TRUE(model->config.tie_word_embeddings);
  EXPECT_EQ(model->config.head_dim, 16u);
}

TEST(Qwen3Generate, ZeroTokensAndEndTokenStopEarly) {
  testkit::TempDir tmp;
  auto folder = testkit::write_model_folder(tmp.path() / "m", ModelFolderRecipe{});
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok());
  EXPECT_TRUE(generate(*model, kPrompt, 0).empty());
  const auto ids = generate(*model, kPrompt, 3);
  GenerateArgs args;
  args.prompt = kPrompt;
  args.max_tokens = 5;
  args.device = kCpu;
  args.eos_ids = std::span<const uint32_t>(ids.data(), 1);
  auto steps = qwen3::generate_greedy(*model, args);
  ASSERT_TRUE(steps.ok());
  EXPECT_EQ(steps->size(), 1u);
  GenerateArgs empty;
  empty.max_tokens = 2;
  empty.device = kCpu;
  auto none = qwen3::generate_greedy(*model, empty);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "model: prefill produced no logits (empty prompt), arch=Qwen3ForCausalLM");
}

// A context cap from a request is clamped before it sizes any cache.
TEST(Qwen3Generate, ContextCapIsClampedBeforeSizingCaches) {
  testkit::TempDir tmp;
  auto folder = testkit::write_model_folder(tmp.path() / "m", ModelFolderRecipe{});
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok());
  for (int32_t cap : {-5, 0, 2147483647}) {
    GenerateArgs args;
    args.prompt = kPrompt;
    args.max_tokens = 3;
    args.device = kCpu;
    args.max_ctx_override = cap;
    auto steps = qwen3::generate_greedy(*model, args);
    ASSERT_TRUE(steps.ok()) << cap << ": " << steps.error().display();
    EXPECT_EQ(steps->size(), 3u);
  }
}

// NaN logits after prefill: the step still reaches the caller, and the run ends as an error.
TEST(Qwen3Generate, NanLogitsEndTheRunAsAnError) {
  testkit::TempDir tmp;
  auto folder = testkit::write_model_folder(tmp.path() / "m", ModelFolderRecipe{});
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok());
  std::vector<uint16_t> nan_weight(64, 0x7FC0);
  model->norm.weight = *mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(nan_weight.data()), 128), {64}, mlx::Dtype::Bf16);
  std::vector<ProbeStep> seen;
  StepCallback collect = [&](const ProbeStep& s) {
    seen.push_back(s);
    return std::optional<uint32_t>();
  };
  GenerateArgs args;
  args.prompt = kPrompt;
  args.max_tokens = 4;
  args.device = kCpu;
  args.on_step = &collect;
  auto steps = qwen3::generate_greedy(*model, args);
  ASSERT_FALSE(steps.ok());
  EXPECT_EQ(steps.error().kind(), Error::Kind::Model);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].nan_count, 320u);
}

// Models of the same element type, device and epsilon share one compiled closure per block.
TEST(Qwen3Kernels, ClosuresAreSharedPerKey) {
  testkit::TempDir tmp;
  auto folder = testkit::write_model_folder(tmp.path() / "m", ModelFolderRecipe{});
  auto a = qwen3::load_from_path(folder.dir);
  auto b = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
  const size_t swiglu = qwen3::swiglu_cache_size(), qk = layers::qk_norm_cache_size();
  ASSERT_TRUE(b->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
  EXPECT_EQ(qwen3::swiglu_cache_size(), swiglu);
  EXPECT_EQ(layers::qk_norm_cache_size(), qk);
  for (auto& layer : b->layers) layer.self_attn.q_norm.eps = layer.self_attn.k_norm.eps = 1e-5f;
  ASSERT_TRUE(b->forward_seq_with_cache(kPrompt, nullptr, kCpu).ok());
  EXPECT_EQ(layers::qk_norm_cache_size(), qk + 1);
}
