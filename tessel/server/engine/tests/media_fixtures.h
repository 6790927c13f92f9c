#pragma once
// Tiny random-weight multimodal folders for the engine's image and audio tests: Gemma 4 with a
// vision tower and a conformer audio tower (or the encoder-free variant), Gemma 3 with its
// SigLIP tower, and Qwen3-VL-MoE with its vision tower and a preprocessor file sized for it.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "testkit/model_folder.h"
#include "testkit/png_writer.h"

namespace tessel::server::engine::testing {

inline testkit::ModelFolderRecipe gemma4_media_recipe(bool vision, bool audio, bool unified = false) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.shape.hidden_size = 32;
  recipe.shape.vocab_size = 262144;
  recipe.gemma4.per_layer_input = 0;
  recipe.keep_values = false;
  if (vision) {
    testkit::VisionSettings v;
    v.unified = unified;
    recipe.vision = v;
  }
  if (audio) {
    testkit::AudioSettings a;
    a.unified = unified;
    recipe.audio = a;
  }
  return recipe;
}

inline testkit::ModelFolderRecipe gemma3_media_recipe() {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma3;
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.shape.vocab_size = 262208;
  recipe.keep_values = false;
  recipe.vision = testkit::VisionSettings{};
  return recipe;
}

inline testkit::ModelFolderRecipe qwen3_vl_media_recipe() {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen3VlMoe;
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.shape.vocab_size = 151936;
  recipe.keep_values = false;
  recipe.qwen3_vl_moe.vision = true;
  return recipe;
}

// The preprocessing file of a tiny Qwen3-VL tower: its patch size, a small pixel budget.
inline void write_qwen3_vl_preprocessor(const std::filesystem::path& dir, uint32_t patch_size = 4) {
  const nlohmann::json config = {{"patch_size", patch_size}, {"temporal_patch_size", 2}, {"merge_size", 2},
                                 {"min_pixels", 256},        {"max_pixels", 4096},
                                 {"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}}};
  std::ofstream(dir / "preprocessor_config.json") << config.dump();
}

inline std::string png_data_uri(uint32_t width, uint32_t height) {
  const auto png = testkit::pattern_png(width, height);
  return "data:image/png;base64," + common::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

}  // namespace tessel::server::engine::testing
