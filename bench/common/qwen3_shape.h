#pragma once
// The shape of Qwen3-0.6B, for benchmarks over random-weight folders of a real model's size, and
// the 4-bit folder of that shape the server benchmarks load.

#include "testkit/model_folder.h"

inline testkit::ModelShape qwen3_06b_shape() {
  return {.hidden_size = 1024,
          .num_layers = 28,
          .intermediate_size = 3072,
          .num_heads = 16,
          .num_kv_heads = 8,
          .head_dim = 128,
          .vocab_size = 151936,
          .max_position_embeddings = 40960};
}

// A 4-bit random-weight Qwen3-0.6B with a tokenizer, its values not kept in memory.
inline testkit::ModelFolderRecipe qwen3_06b_4bit() {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen3;
  recipe.shape = qwen3_06b_shape();
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.quant = testkit::AffineSettings{4, 64};
  recipe.tokenizer = true;
  recipe.keep_values = false;
  return recipe;
}
