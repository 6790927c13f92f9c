#pragma once
// The model folder of the cache-type generation tests, and greedy generation with a KV cache
// type on it: the ids, whether the prompt cache hit, whether a layer fell back to bf16 and the
// cache's bytes afterwards.

#include <gtest/gtest.h>

#include <vector>

#include "common/log.h"
#include "tessel/models/arch/loader.h"
#include "testkit/model_folder.h"

namespace kvgen {

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;

// Longer than one 256-token block, so the prompt cache keeps it.
inline std::vector<uint32_t> prompt_of(uint32_t base) {
  std::vector<uint32_t> out(300);
  for (size_t i = 0; i < out.size(); ++i) out[i] = (base + static_cast<uint32_t>(i) * 7) % 300;
  return out;
}

struct GenRun {
  std::vector<uint32_t> ids;
  bool hit = false;
  bool untiled = false;  // a layer fell back to bf16
  uint64_t kv_bytes = 0;
};

inline GenRun generate(const Architecture& model, const std::vector<uint32_t>& prompt, kv_quant::KvQuant kv) {
  common::LogCapture capture;
  GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = 6;
  args.device = mlx::Device::Cpu;
  args.prompt_cache_slots = 16;
  GenRun run;
  args.out_ids = &run.ids;
  auto steps = model.generate_greedy(args, kv);
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  run.hit = !capture.find("prompt cache EXACT HIT").empty();
  run.untiled = !capture.find("codec groups do not tile").empty();
  run.kv_bytes = model.kv_cache_bytes();
  return run;
}

// Eleven layers of 2 KV heads of 64: the first two and the last eight keep k8v8, layer 2 takes
// the run's cache type.
inline testkit::ModelFolderRecipe codec_layers_recipe() {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen3;
  recipe.shape.num_layers = 11;
  recipe.shape.num_kv_heads = 2;
  recipe.shape.head_dim = 64;
  return recipe;
}

}  // namespace kvgen
