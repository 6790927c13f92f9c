#pragma once
// The tiny random-weight embedding-model folder of these tests: the testkit's embedding-model
// weights (hidden 32, two layers, adapters for every task, a two-block vision tower on 2 x 2
// patches), the testkit's byte-level tokenizer with the three vision markers as special
// tokens at the ids config.json names, and preprocessing settings that fit the tower.

#include <filesystem>
#include <fstream>

#include "testkit/model_folder.h"

namespace tessel::server::embeddings::test {

inline constexpr uint32_t kVocab = 272;

inline testkit::ModelFolderRecipe embedding_recipe() {
  testkit::ModelFolderRecipe r;
  r.embedder = testkit::Embedder::JinaV4;
  r.dtype = testkit::WeightDtype::F32;
  r.shape.hidden_size = 32;
  r.shape.num_heads = 2;
  r.shape.num_kv_heads = 1;
  r.shape.num_layers = 2;
  r.shape.intermediate_size = 48;
  r.shape.vocab_size = kVocab;
  return r;
}

inline void write_embedding_folder(const std::filesystem::path& dir) {
  testkit::write_model_folder(dir, embedding_recipe());
  // Below the three chat specials: vision start, vision end, image placeholder (vocab - 6, - 5, - 4).
  testkit::write_tokenizer_files(dir, kVocab, {"<|vision_start|>", "<|vision_end|>", "<|image_pad|>"});
  std::ofstream(dir / "preprocessor_config.json")
      << R"({"patch_size": 2, "merge_size": 2, "temporal_patch_size": 2, "min_pixels": 16, "max_pixels": 256})";
}

}  // namespace tessel::server::embeddings::test
