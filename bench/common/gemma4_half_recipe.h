#pragma once
// The default Gemma 4 (42 layers, 18 sharing, width 2560, MLP 10240) at half depth and width;
// heads, head sizes, vocabulary and window as they are. Every sixth layer attends globally.

#include "testkit/model_folder.h"

inline void set_gemma4_half(testkit::ModelFolderRecipe& recipe) {
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.shape = {.hidden_size = 1280,
                  .num_layers = 21,
                  .intermediate_size = 5120,
                  .num_heads = 8,
                  .num_kv_heads = 2,
                  .head_dim = 256,
                  .vocab_size = 262144,
                  .max_position_embeddings = 32768,
                  .sliding_window = 512};
  recipe.gemma4.layer_types.clear();
  recipe.gemma4.global_head_dim = 512;
  recipe.gemma4.num_global_kv_heads = 2;
  recipe.gemma4.num_kv_shared_layers = 9;
  recipe.gemma4.per_layer_input = 0;
  recipe.gemma4.partial_rotary_factor = 0.25;
}
