#pragma once
// The small hybrid folder most Qwen3.5 tests load, and one run's per-layer cache lists.

#include <cstdint>
#include <vector>

#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/models/text_generation/generate.h"
#include "testkit/model_folder.h"

namespace qwen3_5_fixture {

// Four layers, every second one full attention (a gated-delta layer follows an attention
// layer), one key head and two value heads, four experts of which each token takes two, with a
// shared expert; f32 weights, untied head.
inline testkit::ModelFolderRecipe hybrid_recipe(uint64_t seed = 3) {
  testkit::ModelFolderRecipe r;
  r.family = testkit::ModelFamily::Qwen3_5Moe;
  r.shape.num_layers = 4;
  r.dtype = testkit::WeightDtype::F32;
  r.tie_word_embeddings = false;
  r.seed = seed;
  return r;
}

// Plain bf16 KV caches (room for 4096 positions) and empty linear-attention states.
struct Caches {
  std::vector<tessel::kv_quant::KvCache> kv;
  std::vector<tessel::kv_quant::LinearAttnCache> lin;
  explicit Caches(size_t layers)
      : kv(tessel::models::create_layer_caches(layers, tessel::kv_quant::KvQuant(tessel::kv_quant::KvQuant::Kind::None),
                                               4096, 0)
               .value()),
        lin(layers) {}
};

}  // namespace qwen3_5_fixture
