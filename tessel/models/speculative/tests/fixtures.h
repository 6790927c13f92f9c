#pragma once
// Model folders the speculative tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tessel/mlx/ops.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "testkit/model_folder.h"

namespace speculative_fixture {

// Sliding, full, sliding with a window of 8 (shorter than every prompt plus answer of the
// tests); f32 weights.
inline testkit::ModelFolderRecipe gemma4_recipe(uint64_t seed) {
  testkit::ModelFolderRecipe r;
  r.family = testkit::ModelFamily::Gemma4;
  r.dtype = testkit::WeightDtype::F32;
  r.seed = seed;
  return r;
}

inline std::vector<uint32_t> ids_of(const std::vector<tessel::models::ProbeStep>& steps) {
  std::vector<uint32_t> out;
  for (const auto& s : steps) out.push_back(s.token_id);
  return out;
}

// The model's own greedy decoding through its family loop, over 16-bit caches.
inline std::vector<uint32_t> plain_greedy(const tessel::models::arch::Architecture& model,
                                          std::span<const uint32_t> prompt, size_t n) {
  tessel::models::GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = n;
  args.device = tessel::mlx::Device::Cpu;
  auto steps = model.generate_greedy(args, tessel::kv_quant::KvQuant(tessel::kv_quant::KvQuant::Kind::None));
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  return steps.ok() ? ids_of(*steps) : std::vector<uint32_t>{};
}

inline tessel::mlx::Array scaled(const tessel::mlx::Array& a, float factor) {
  const auto scale = tessel::mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(&factor), sizeof(float)),
                                                    {1}, tessel::mlx::Dtype::F32);
  return tessel::mlx::ops::arith::multiply(a, scale.value(), tessel::mlx::Device::Cpu).value();
}

// A Qwen3.5 hybrid whose last layer's feed-forward input is scaled: a draft that agrees with the
// unscaled model on some tokens and not on others.
inline std::shared_ptr<const tessel::models::arch::Architecture> load_perturbed_hybrid(
    const std::filesystem::path& dir, const testkit::ModelFolderRecipe& recipe, float factor) {
  testkit::write_model_folder(dir, recipe);
  auto text = tessel::models::qwen3_5_moe::load_from_path(dir);
  EXPECT_TRUE(text.ok()) << text.error().display();
  auto& norm = text->layers.back().post_attention_layernorm.weight;
  norm = scaled(*norm, factor);
  return std::make_shared<const tessel::models::arch::Architecture>(std::move(text).value());
}

// A random Gemma 4 echoes its input token: the scaled embedding outweighs every normed branch.
// Scaling the feed-forward branches up makes the next token depend on the context.
inline std::shared_ptr<const tessel::models::arch::Architecture> load_lively_gemma4(
    const std::filesystem::path& dir, const testkit::ModelFolderRecipe& recipe, float branch_scale = 12.0f) {
  testkit::write_model_folder(dir, recipe);
  auto text = tessel::models::gemma4::load_from_path(dir);
  EXPECT_TRUE(text.ok()) << text.error().display();
  for (auto& layer : text->layers) {
    auto& w = layer.post_feedforward_layernorm.weight;
    w = scaled(*w, branch_scale);
  }
  return std::make_shared<const tessel::models::arch::Architecture>(std::move(text).value());
}

}  // namespace speculative_fixture
