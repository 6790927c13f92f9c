#pragma once
// The tiny embedding-model folders the tests share: hidden 32, 2 heads, 1 key/value head, 2
// layers, r = 2 adapters for every task, a depth-2 vision tower of width 16.

#include <filesystem>

#include "testkit/model_folder.h"

namespace tessel::models::jina_v4::test {

inline testkit::ModelFolderRecipe tiny_recipe() {
  testkit::ModelFolderRecipe r;
  r.embedder = testkit::Embedder::JinaV4;
  r.dtype = testkit::WeightDtype::F32;
  r.shape.hidden_size = 32;
  r.shape.num_heads = 2;
  r.shape.num_kv_heads = 1;
  r.shape.num_layers = 2;
  r.shape.intermediate_size = 48;
  r.shape.vocab_size = 64;
  return r;
}

inline testkit::ModelFolder write_tiny(const std::filesystem::path& dir,
                                       const testkit::ModelFolderRecipe& recipe = tiny_recipe()) {
  return testkit::write_model_folder(dir, recipe);
}

}  // namespace tessel::models::jina_v4::test
