#pragma once
// A Qwen3-VL-MoE text decoder at half the 30B-A3B model's width and depth, with routing of the
// same kind (64 experts, 4 a token, no shared expert) and interleaved M-RoPE sections.

#include "testkit/model_folder.h"

inline void set_qwen3_vl_moe(testkit::ModelFolderRecipe& recipe) {
  recipe.family = testkit::ModelFamily::Qwen3VlMoe;
  recipe.shape = {.hidden_size = 1024,
                  .num_layers = 24,
                  .intermediate_size = 1024,
                  .num_heads = 16,
                  .num_kv_heads = 2,
                  .head_dim = 128,
                  .vocab_size = 151936,
                  .max_position_embeddings = 40960};
  recipe.tie_word_embeddings = true;
  recipe.qwen3_vl_moe.num_experts = 64;
  recipe.qwen3_vl_moe.top_k = 4;
  recipe.qwen3_vl_moe.moe_intermediate_size = 384;
  recipe.qwen3_vl_moe.mrope_section = {24, 20, 20};
}
