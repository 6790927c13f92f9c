#pragma once
// The shape of Qwen3-0.6B, for benchmarks over random-weight folders of a real model's size.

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
