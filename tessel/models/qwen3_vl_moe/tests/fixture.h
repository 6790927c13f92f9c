#pragma once
// The tiny Qwen3-VL-MoE folder the tests share: two layers of four experts (top two), head size
// 16 with sections [4, 2, 2], f32 weights.

#include "testkit/model_folder.h"

namespace qwen3_vl_fixture {

inline testkit::ModelFolderRecipe recipe(uint64_t seed = 3) {
  testkit::ModelFolderRecipe r;
  r.family = testkit::ModelFamily::Qwen3VlMoe;
  r.dtype = testkit::WeightDtype::F32;
  r.tie_word_embeddings = false;
  r.seed = seed;
  return r;
}

}  // namespace qwen3_vl_fixture
