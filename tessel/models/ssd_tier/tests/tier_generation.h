#pragma once
// Greedy generations through a family's prompt cache for the tier's tests: the prompts, and what
// a run answered and how its prompt was found (read back from disk, resumed from a prefix).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/models/arch/loader.h"
#include "testkit/model_folder.h"

namespace ssdtest {

// A random-weight folder of the family written into dir: `layers` layers of two KV heads of 64.
inline void write_two_heads_of_64(const std::filesystem::path& dir, testkit::ModelFamily family, uint32_t layers) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = family;
  recipe.shape.num_layers = layers;
  recipe.shape.num_kv_heads = 2;
  recipe.shape.head_dim = 64;
  testkit::write_model_folder(dir, recipe);
}

// Distinct prompts of n tokens for distinct bases.
inline std::vector<uint32_t> prompt_of(uint32_t base, size_t n) {
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (base + static_cast<uint32_t>(i) * 7) % 300;
  return out;
}

// Greedy tokens, the first token's top log-probabilities (where the family keeps them), and the
// run's records.
struct GenRun {
  std::vector<uint32_t> ids;
  std::vector<std::pair<uint32_t, float>> top;
  // The top log-probabilities of every step that has them (the first only where the family keeps
  // them), and the first token's largest logit magnitude (every family records it).
  std::vector<std::vector<std::pair<uint32_t, float>>> step_tops;
  float first_max_abs_logit = 0;
  bool hydrated = false;  // the prompt's block was read back from disk
  size_t hydrated_len = 0;  // the tokens that block stands for
  // The run resumed a stored prefix and prefilled only the rest of the prompt.
  bool prefix_served = false;
};

// One generation of max_tokens with one prompt-cache slot.
inline GenRun generate(const tessel::models::arch::Architecture& model, const std::vector<uint32_t>& prompt,
                       const tessel::kv_quant::KvQuant& kv, size_t max_tokens = 8) {
  common::LogCapture log;
  tessel::models::GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = max_tokens;
  args.device = tessel::mlx::Device::Cpu;
  args.prompt_cache_slots = 1;
  tessel::models::SamplingParams sampling;
  sampling.top_logprobs = 5;
  args.sampling = &sampling;
  GenRun run;
  args.out_ids = &run.ids;
  auto steps = model.generate_greedy(args, kv);
  EXPECT_TRUE(steps.ok()) << steps.error().display();
  if (steps.ok() && !steps.value().empty() && steps.value()[0].logprobs) run.top = steps.value()[0].logprobs->top;
  if (steps.ok() && !steps.value().empty()) run.first_max_abs_logit = steps.value()[0].max_abs_logit;
  if (steps.ok())
    for (const auto& step : steps.value())
      if (step.logprobs) run.step_tops.push_back(step.logprobs->top);
  for (const auto& e : log.find("ssd-hydrate: RAM miss served from SSD tier")) {
    run.hydrated = true;
    if (const std::string* len = e.field("prefix_len")) run.hydrated_len = std::stoul(*len);
  }
  for (const auto& e : log.find("decode_profile")) {
    const std::string* path = e.field("cache_path");
    run.prefix_served = run.prefix_served || (path != nullptr && *path == "prefix");
  }
  return run;
}

}  // namespace ssdtest
