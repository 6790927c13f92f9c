#pragma once
// What the drafter-head tests share: a tiny Qwen3.5 hybrid verifier with a vocabulary of 16
// (so that random drafts agree now and then), its own greedy decoding, and a request.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "tessel/models/arch/loader.h"
#include "tessel/models/speculative/drafter_loop.h"
#include "testkit/model_folder.h"

namespace head_fixture {

using namespace tessel;
using namespace tessel::models;

constexpr auto kCpu = mlx::Device::Cpu;
inline const kv_quant::KvQuant kBf16{kv_quant::KvQuant::Kind::None};

// Four layers, every second full attention (a gated-delta layer after an attention layer), a
// vocabulary of 16, f32 weights, untied head.
inline testkit::ModelFolderRecipe verifier_recipe(uint64_t seed = 3) {
  testkit::ModelFolderRecipe r;
  r.family = testkit::ModelFamily::Qwen3_5;
  r.shape.num_layers = 4;
  r.shape.vocab_size = 16;
  r.dtype = testkit::WeightDtype::F32;
  r.tie_word_embeddings = false;
  r.seed = seed;
  return r;
}

inline std::shared_ptr<const arch::Architecture> load_verifier(const std::filesystem::path& dir,
                                                               const testkit::ModelFolderRecipe& r) {
  testkit::write_model_folder(dir, r);
  auto model = arch::load_model(dir, false);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::make_shared<const arch::Architecture>(std::move(model).value());
}

inline std::vector<uint32_t> ids_of(const std::vector<ProbeStep>& steps) {
  std::vector<uint32_t> out;
  for (const auto& s : steps) out.push_back(s.token_id);
  return out;
}

inline std::vector<uint32_t> plain_greedy(const arch::Architecture& model, std::span<const uint32_t> prompt, size_t n) {
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = n;
  args.device = kCpu;
  auto steps = model.generate_greedy(args, kBf16);
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  return steps.ok() ? ids_of(*steps) : std::vector<uint32_t>{};
}

inline speculative::DrafterRequest request(std::span<const uint32_t> prompt, size_t n, size_t block) {
  speculative::DrafterRequest r;
  r.base.prompt = prompt;
  r.base.max_tokens = n;
  r.base.kv_quant = kBf16;
  r.block_size = block;
  return r;
}

inline const std::vector<uint32_t> kPrompt = {5, 1, 12, 7, 9, 3, 14, 2, 8, 11};

}  // namespace head_fixture
