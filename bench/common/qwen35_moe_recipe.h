#pragma once
// A Qwen3.5 MoE hybrid at half the 35B-A3B model's width with its routing (64 experts, 4 a
// token) and every fourth layer attending.

#include "testkit/model_folder.h"

inline void set_qwen35_moe(testkit::ModelFolderRecipe& recipe) {
  recipe.family = testkit::ModelFamily::Qwen3_5Moe;
  recipe.shape = {.hidden_size = 1024,
                  .num_layers = 24,
                  .intermediate_size = 1024,
                  .num_heads = 8,
                  .num_kv_heads = 2,
                  .head_dim = 128,
                  .vocab_size = 151936,
                  .max_position_embeddings = 40960};
  recipe.tie_word_embeddings = true;
  recipe.qwen3_5.full_attention_interval = 4;
  recipe.qwen3_5.linear_key_heads = 8;
  recipe.qwen3_5.linear_value_heads = 16;
  recipe.qwen3_5.linear_key_head_dim = 128;
  recipe.qwen3_5.linear_value_head_dim = 128;
  recipe.qwen3_5.num_experts = 64;
  recipe.qwen3_5.top_k = 4;
  recipe.qwen3_5.moe_intermediate_size = 256;
  recipe.qwen3_5.shared_expert_intermediate_size = 256;
}
